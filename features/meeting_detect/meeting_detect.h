#pragma once
// The meeting detector: notices that the person has joined an online meeting, so the app can
// offer to record it. A thread polls every four seconds; a meeting starts when the default
// microphone runs while a known meeting application records from it, and ends when two polls in
// a row find the microphone idle. At the start it raises the tray card (when the person allows
// the prompt) and tells every window ("corvane:meeting").
//
// Other systems look at the frontmost application; no interface for that works alike on X11 and
// Wayland, so here the meeting application is one that holds the microphone: a stream recording
// from the default source, known by its client's "application.process.binary" (else its
// "application.name") through a small table.
#include "core/json.h"
#include "platform/app_handle.h"
#include "platform/audio/audio.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::meeting_detect {

// Set from a detected start to the detected end; read without a lock (the tray labels a memo
// started during a meeting "meeting").
extern std::atomic<bool> MEETING_ON;
// Whether a start raises the tray card; the front-end sends the person's setting. True at start.
extern std::atomic<bool> PROMPT_ENABLED;

// The meeting application's identifier for a program, exactly as written (case counts), or
// nothing for any other program.
std::optional<std::string> meeting_app_for(std::string_view program);
// The first of `outputs` that belongs to a client and to a meeting application: its binary's
// identifier, else its application name's.
std::optional<std::string> meeting_app_among(const std::vector<audio::SourceOutput>& outputs);

// The identifier of the meeting application recording from the default input while that input
// runs; nothing otherwise, and nothing when the sound server cannot be asked. While the input is
// idle this is one question to the server and starts no program.
std::optional<std::string> meeting_active();

// What the monitor asks of the rest of the app; the app installs it at start-up, before the
// monitor starts (an empty entry is skipped).
struct MonitorHooks {
    std::function<void(const AppHandle&)> show_card;  // raise the tray card; returns at once
};
void install_monitor_hooks(MonitorHooks hooks);

// What a poll asks, and what a start or an end does.
struct MonitorProbes {
    std::function<std::optional<std::string>()> meeting_active;
    std::function<bool()> input_running;  // the default input runs
};
struct MonitorEffects {
    std::function<void()> show_card;
    std::function<void(const ordered_json&)> emit;  // "corvane:meeting" to every window
};

// The two states of the monitor. Each poll is one step; the caller sleeps between them.
class Monitor {
public:
    Monitor(MonitorProbes probes, MonitorEffects effects)
        : probes_(std::move(probes)), effects_(std::move(effects)) {}

    // Idle: a meeting application on a running input starts a meeting. In a meeting: the input
    // idle on this poll and the one before ends it (the first poll of a meeting counts as
    // running; the application is no longer looked at).
    void poll();
    bool in_meeting() const { return in_meeting_; }

private:
    MonitorProbes probes_;
    MonitorEffects effects_;
    bool in_meeting_ = false;
    bool last_running_ = true;
};

// The probes against the sound server.
MonitorProbes system_probes();

// 4 s; CORVANE_MEETING_POLL_MS (50 to 60000) shortens it for tests.
std::chrono::milliseconds poll_interval();

// Starts the monitor's thread for the life of the process, detached, with its own copy of the
// application handle and the probes against the sound server: sleep, poll, forever. Call once.
void spawn_meeting_monitor(const AppHandle& app);

// meeting_prompt_set_enabled, meeting_is_active.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::meeting_detect
