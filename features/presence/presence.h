#pragma once
// What the user's phone learns from this desktop besides jobs: whether the user sits at the
// desktop (presence settings and idle time), pings when an agent finishes or waits (held back
// while the user is present), the request files and capture sidecars the phone reads in the
// shared folder, newly shared files announced to the front-end, the front-end's write journal,
// and the image handed to the pad.
//
// Files that a phone or a cloud drive wrote are read through the strict JSON reader and treated
// as absent or replaced whole when they do not parse.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::presence {

namespace fs = std::filesystem;

// ---- presence settings and idle time ----

inline constexpr uint64_t kDefaultThresholdSecs = 90;
inline constexpr uint64_t kMinThresholdSecs = 10;
inline constexpr uint64_t kMaxThresholdSecs = 3600;

struct PresenceConfig {
    bool enabled = true;
    uint64_t threshold_secs = kDefaultThresholdSecs;
    bool operator==(const PresenceConfig&) const = default;
};

// ~/.corvane/notify-presence.json; nothing without a home folder.
std::optional<fs::path> presence_path();
// The settings as a file's text gives them; any text that is not a JSON object gives defaults.
PresenceConfig config_from_text(std::string_view text);
// Read afresh on every call; never fails.
PresenceConfig presence_config();
// "no home"; the system's error text when the file cannot be written. A missing threshold keeps
// the one in effect; the stored one is clamped to 10..3600.
Result<void> set_presence_notify(bool enabled, std::optional<uint64_t> threshold_secs);
// The compact text written: {"enabled":…,"thresholdSecs":…}.
std::string presence_text(bool enabled, uint64_t threshold_secs);

// Whole seconds since the last keyboard or pointer input, or nothing when it cannot be told:
// the X server's screen-saver counter on one persistent connection when a display is reachable,
// else logind's idle hint for this session, else unknown.
std::optional<uint64_t> system_idle_seconds();
// Idle seconds from logind's IdleHint and IdleSinceHint (microseconds since the epoch), given
// the time now in microseconds: 0 while the hint is off.
uint64_t idle_from_hint(bool idle_hint, uint64_t idle_since_us, uint64_t now_us);
// The session's hints from logind on the system bus; nothing when logind does not answer.
std::optional<uint64_t> logind_idle_seconds();

// Gating on: away when the idle time is known and at least the threshold.
bool user_away(const PresenceConfig& config, std::optional<uint64_t> idle_secs);

// ---- pings ----

inline constexpr size_t kRingSize = 20;
inline constexpr size_t kSnippetChars = 4000;

// Takes the next number of the process-wide ping counter (session and assistant pings share it).
uint64_t next_ping_seq();
// Milliseconds since the epoch, 0 before it.
int64_t now_millis();

// Appends to the ring of recent pings, keeping the 20 newest.
void push_ping(json record);
// A copy of the ring, oldest first.
std::vector<json> recent_session_pings();

struct SessionPingRequest {
    std::string situation;
    std::string workspace_root;
    std::string workspace_name;
    std::string snippet;
    std::optional<std::string> target;
    std::optional<uint64_t> session_id;
};

// The record and its hold key, made at `ts` with sequence number `seq` by node `hub`.
json session_ping_record(const SessionPingRequest& request, const std::string& hub, int64_t ts, uint64_t seq);
std::string hold_key(const SessionPingRequest& request);

// Where the idle time and the node id come from (tests give their own).
struct PingSources {
    std::function<PresenceConfig()> config = presence_config;
    std::function<std::optional<uint64_t>()> idle = system_idle_seconds;
    std::function<std::string()> hub;  // this desktop's node id; the phone identity when unset
};

// Builds the record and puts it in the ring at once (gating off, or the user away) or holds it
// under its key, replacing a ping held there.
void phone_session_ping(const SessionPingRequest& request, const PingSources& sources = {});
// The held pings, by key (for tests and diagnostics).
std::vector<json> held_pings();

// One check of the release thread: with gating on and the user idle for at least the threshold
// (unknown idle counting as 0), every held ping goes into the ring, oldest first, all carrying
// `now_ms` as "ts". Answers how many were released.
size_t release_held(const PresenceConfig& config, std::optional<uint64_t> idle_secs, int64_t now_ms);

inline constexpr std::chrono::seconds kReleaseInterval{15};
// The release thread, for the life of the process; the first check comes one interval after.
void start_presence_flusher(std::chrono::milliseconds interval = kReleaseInterval);

// Empties the ring, the held map and the counter (for tests).
void reset_pings_for_tests();

// ---- assistant pings ----

struct AssistantPing {
    std::string task_id;
    std::string title;
    std::string cwd;
    std::string text;
    bool ok = false;
};

// "Assistant · {title}".
std::string assistant_title(std::string_view title);
json assistant_ping_record(const AssistantPing& ping, const std::string& hub, int64_t ts, uint64_t seq);
// The ring record and the push, never held; what the assistant's own notice leaves to the phone
// features. `push` runs the push on the async runtime (tests give their own).
void emit_assistant_ping_paired(const AssistantPing& ping, const PingSources& sources = {});
// Everything: the desktop notice (skipped while the application handle is not set), the push
// and the ring record.
void emit_assistant_ping(const AssistantPing& ping);
// What the push of an assistant ping calls: title and body (cut to 180 by the push client).
void set_assistant_push(std::function<void(std::string title, std::string body)> push);

// ---- sidecars and request files ----

inline constexpr std::string_view kNoParent = "audio_path has no parent directory";
inline constexpr std::string_view kNoStem = "audio_path has no file stem";
inline constexpr size_t kSidecarReads = 21;
inline constexpr std::chrono::seconds kSidecarReadGap{3};
inline constexpr uint64_t kInlineLimit = 8'388'608;
inline constexpr size_t kFromDesktopCount = 30;

// The sidecar beside a capture: "{stem}.corvane.json" in its folder.
Result<fs::path> sidecar_path(const fs::path& audio_path);
// Waits for the sidecar (up to 21 reads `gap` apart), merges the patch's members into it and
// writes it back; patches of one sidecar from this process never overlap.
Result<void> phone_sidecar_write_sync(const fs::path& audio_path, const json& patch,
                                      std::chrono::milliseconds gap = kSidecarReadGap);

// Media type by the last extension, ASCII case ignored.
std::string mime_for_name(std::string_view name);
// The entries of "{inbox}/from-desktop", newest first, at most 30.
json from_desktop_listing(const fs::path& inbox);
// The whole "from-desktop.request.json" text for that listing, as the pretty writer would lay
// out {"files": listing, "kind": "corvane-from-desktop", "v": 1}.
std::string from_desktop_request_text(const fs::path& inbox);

// Each answers whether it rewrote the request file (false when absent or up to date).
Result<bool> phone_ping_publish_sync(const fs::path& inbox);
Result<bool> phone_results_publish_sync(const fs::path& inbox, const json& recordings);
Result<bool> phone_from_desktop_publish_sync(const fs::path& inbox);

// ---- share inbox ----

// The file name when the entry counts as a received file.
std::optional<std::string> share_inbox_candidate(const fs::path& entry);
inline constexpr std::chrono::seconds kInboxInterval{4};
// `announce` gets each new file's {"path","filename"}. `window` is the page that asked: a start
// on the folder already watched only adds the window; another folder replaces the watcher.
Result<void> share_inbox_watch(const fs::path& folder, std::function<void(const json&)> announce,
                               std::chrono::milliseconds interval = kInboxInterval,
                               const std::string& window = "");
// The watcher serves every window of the process, so one window that stops asking or closes
// ends it only when no other window still asks for it.
void share_inbox_stop_for(const std::string& window);
// Ends the watcher whoever asked for it.
void share_inbox_stop();
// Watcher threads still running (a replaced one ends at its next check).
int share_inbox_threads();

// ---- write journal ----

inline constexpr uint64_t kJournalBound = 4'194'304;
// Appends the line (trailing white space removed, one "\n" added) to ~/.corvane/write-journal.jsonl,
// rotating a journal above the bound to "write-journal.1.jsonl" first.
Result<void> write_journal_append_sync(std::string_view line);

// ---- pad handoff ----

namespace pad_handoff {

struct Handoff {
    std::string png;
    std::string source;
    int64_t at = 0;
    uint64_t seq = 0;
};

uint64_t pad_handoff_set(std::string png, std::optional<std::string> source);
Handoff pad_handoff_get();
uint64_t seq();
void reset_for_tests();

}  // namespace pad_handoff

// The synchronous and blocking-pool commands of this module.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::presence

namespace corvane {
template <>
struct Record<presence::pad_handoff::Handoff> {
    using T = presence::pad_handoff::Handoff;
    static constexpr std::string_view name = "Handoff";
    static constexpr auto fields = std::tuple{
        field("png", &T::png),
        field("source", &T::source),
        field("at", &T::at),
        field("seq", &T::seq),
    };
};
}  // namespace corvane
