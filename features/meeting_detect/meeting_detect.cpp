/*
 * Decides whether a known meeting application is recording from the default microphone and turns
 * that into start and end events. A detached thread sleeps, then calls Monitor::poll, which asks
 * its probes about the audio state and acts through its effects, so the state machine itself
 * touches neither the sound server nor the windows. MEETING_ON and PROMPT_ENABLED are atomics
 * shared between that thread and the commands, while the installed hooks are guarded by a mutex.
 * Hooks must be installed before the monitor is spawned, because the thread works with a copy
 * taken at that moment.
 */
#include "features/meeting_detect/meeting_detect.h"

#include "features/audio_devices/audio_devices.h"
#include "platform/commands/command_table.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace corvane::meeting_detect {

std::atomic<bool> MEETING_ON{false};
std::atomic<bool> PROMPT_ENABLED{true};

namespace {

std::mutex hooks_mutex;
// Built on first use, so it doesn't depend on the initialisation order of other globals. Hold
// hooks_mutex for as long as the returned reference is in use.
MonitorHooks& installed_hooks() {
    static MonitorHooks hooks;
    return hooks;
}

// Both views point at string literals, so table entries own nothing and stay valid for the whole
// run.
struct KnownProgram {
    std::string_view program;
    std::string_view app;
};

// The programs of the meeting applications as they name themselves to the sound server: their
// executables' names and the application names their sound libraries give.
constexpr KnownProgram kMeetingPrograms[] = {
    {"zoom", "us.zoom.xos"},
    {"zoom.real", "us.zoom.xos"},
    {"ZoomLauncher", "us.zoom.xos"},
    {"ZOOM VoiceEngine", "us.zoom.xos"},
    {"teams", "com.microsoft.teams"},
    {"teams-for-linux", "com.microsoft.teams"},
    {"Microsoft Teams", "com.microsoft.teams"},
    {"ms-teams", "com.microsoft.teams2"},
    {"CiscoCollabHost", "Cisco-Systems.Spark"},
    {"webex", "Cisco-Systems.Spark"},
    {"Webex", "Cisco-Systems.Spark"},
    {"webexmta", "com.cisco.webexmeetingsapp"},
};

}  // namespace

std::optional<std::string> meeting_app_for(std::string_view program) {
    for (const auto& known : kMeetingPrograms)
        if (known.program == program) return std::string(known.app);
    return std::nullopt;
}

std::optional<std::string> meeting_app_among(const std::vector<audio::SourceOutput>& outputs) {
    for (const auto& output : outputs) {
        // Streams of the server's own modules (a loopback, say) belong to no application.
        if (!output.client) continue;
        // The binary name is tried first, but an unknown one doesn't rule the stream out: a binary
        // "electron" with the application name "Microsoft Teams" still gives
        // "com.microsoft.teams".
        if (output.process_binary)
            if (auto app = meeting_app_for(*output.process_binary)) return app;
        if (output.application_name)
            if (auto app = meeting_app_for(*output.application_name)) return app;
    }
    return std::nullopt;
}

std::optional<std::string> meeting_active() {
    auto devices = audio_devices::list_inputs();
    // Points into `devices`, which must therefore stay alive and unchanged until the last use
    // below.
    const audio_devices::InputDevice* current = nullptr;
    for (const auto& device : devices)
        if (device.is_default) {
            current = &device;
            break;
        }
    // Leaving here keeps the idle case cheap: the streams are listed only once the default input
    // is known to run.
    if (!current || !current->is_running) return std::nullopt;
    auto client = audio::client();
    if (!client) return std::nullopt;
    auto outputs = (*client)->source_outputs(current->id);
    if (!outputs) return std::nullopt;
    return meeting_app_among(*outputs);
}

// Makes at most one transition per call. The flags change before the effects run, so a card or
// listener that reads MEETING_ON during a start already sees true.
void Monitor::poll() {
    if (!in_meeting_) {
        auto app = probes_.meeting_active ? probes_.meeting_active() : std::nullopt;
        if (!app) return;
        in_meeting_ = true;
        // Resets what the previous meeting's end left as false; otherwise a single idle poll would
        // end the new meeting.
        last_running_ = true;
        MEETING_ON.store(true);
        if (PROMPT_ENABLED.load() && effects_.show_card) effects_.show_card();
        ordered_json payload;
        payload["app"] = *app;
        payload["phase"] = "start";
        if (effects_.emit) effects_.emit(payload);
        return;
    }
    // Without a probe the input counts as idle, so a meeting then ends on the second poll after
    // its start.
    bool running = probes_.input_running ? probes_.input_running() : false;
    // Polls of running, idle, running, idle, idle end the meeting only at the fifth: each running
    // poll sets last_running_ again, and a short gap is forgiven.
    if (!running && !last_running_) {
        in_meeting_ = false;
        MEETING_ON.store(false);
        // The end event carries no "app", as the monitor doesn't keep the identifier from the
        // start.
        ordered_json payload;
        payload["phase"] = "end";
        if (effects_.emit) effects_.emit(payload);
        return;
    }
    last_running_ = running;
}

MonitorProbes system_probes() {
    MonitorProbes probes;
    probes.meeting_active = [] { return meeting_active(); };
    probes.input_running = [] { return audio_devices::audio_default_input_active().running; };
    return probes;
}

std::chrono::milliseconds poll_interval() {
    constexpr std::chrono::milliseconds kDefault{4000};
    const char* text = std::getenv("CORVANE_MEETING_POLL_MS");
    if (!text) return kDefault;
    long value = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
    // The whole text has to be a number in range: "250" gives 250 ms, while "250ms" stops at the
    // 'm', and an empty text fails to parse, so both give the default.
    if (ec != std::errc() || *end != '\0' || value < 50 || value > 60000) return kDefault;
    return std::chrono::milliseconds(value);
}

void install_monitor_hooks(MonitorHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    installed_hooks() = std::move(hooks);
}

void spawn_meeting_monitor(const AppHandle& app) {
    MonitorHooks hooks;
    {
        // Only the copy is made under the lock; the hooks are later called without it.
        std::lock_guard lock(hooks_mutex);
        hooks = installed_hooks();
    }
    MonitorEffects effects;
    // An empty hook leaves the effect empty too, which poll tests for; wrapping it regardless
    // would make the effect look callable and throw when called.
    if (hooks.show_card) effects.show_card = [app, show = hooks.show_card] { show(app); };
    effects.emit = [app](const ordered_json& payload) { app.emit_ordered("corvane:meeting", payload); };
    // The interval is read from the environment once, here. The lambda is mutable so that the
    // effects can be moved on into the monitor.
    std::thread([effects = std::move(effects), interval = poll_interval()]() mutable {
        Monitor monitor(system_probes(), std::move(effects));
        for (;;) {
            std::this_thread::sleep_for(interval);
            // A failure only makes this poll find nothing; the monitor keeps going.
            try {
                monitor.poll();
            } catch (...) {
            }
        }
    }).detach();
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;
    table.sync("meeting_prompt_set_enabled", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        bool on = TRY(args.get<bool>("on"));
        // Read only at the moment a meeting starts, so a change affects the next start. With the
        // prompt off, the event is still sent and MEETING_ON still set.
        PROMPT_ENABLED.store(on);
        return ordered_json(nullptr);
    });
    table.sync("meeting_is_active", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return ordered_json(MEETING_ON.load());
    });
}

}  // namespace corvane::meeting_detect
