#pragma once
// Work that the user's phone, tablet and other desktops hand to this desktop through a folder a
// cloud-drive client keeps in sync on all of them (the inbox folder): this desktop's identity,
// job files and their watcher, the processing of a job, the device roster every desktop
// publishes, the claim files that let one desktop take a capture, and the choice of another
// desktop to compute on.
//
// Every file here is shared with other machines, so every reader treats a missing, half-synced
// or unparsable file as absent, and every writer writes the whole file.
#include "core/json.h"
#include "core/result.h"
#include "features/live_client/live_client.h"
#include "features/stt/cancels.h"
#include "platform/app_handle.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::commands {
class CommandTable;
}
namespace corvane::command_write {
class ProgressSink;
}

namespace corvane::phone {

namespace fs = std::filesystem;

// A JSON integer that is not negative, however it was made (text gives unsigned numbers, code
// may give signed ones); nothing for anything else.
std::optional<uint64_t> non_negative_integer(const json& value);

// ---- identity ----

// What `device_identity` and the roster default report for this build.
inline constexpr std::string_view kPlatform = "linux";

// This desktop's node id and display name, worked out afresh on every call: CORVANE_NODE_ID
// (then CORVANE_NODE_NAME or the id is the name), else `hostname` without trailing ".local"s
// (never "localhost" or "localhost.localdomain", which every unnamed machine shares), else the
// device-id file under the configuration folder, else a generated id written there. The name:
// COMPUTERNAME, else `hostnamectl --pretty`, else the id.
std::pair<std::string, std::string> system_device_name();
// The device-id file: "corvane/device-id" under XDG_CONFIG_HOME (when not blank), else
// ~/.config, else the temporary folder.
fs::path device_id_file();
// The id the device-id file keeps: its text with bytes that are not UTF-8 replaced, trimmed;
// nothing when the file is missing, unreadable or blank.
std::optional<std::string> stored_device_id(const fs::path& file);
// {"id", "defaultName", "platform"}.
json device_identity();

// ---- job files ----

inline constexpr std::string_view kInvalidStem = "invalid or missing stem";
// A stem names a file of the inbox folder only: empty, "/", "\", NUL or ".." are refused.
bool valid_stem(std::string_view stem);
// "{inbox}/.{stem}.job.json"; kInvalidStem for a refused stem (the live upload route names its
// job files the same way).
using live_client::phone_job_path;
// The one layout of every file this feature writes: two-space indentation, keys in ascending
// byte order, no final newline.
std::string pretty(const json& value);
// The job file's JSON value; nothing when it is missing, unreadable or not JSON.
std::optional<json> read_json_file(const fs::path& path);
// Shallow merge of the patch's members into the job (a missing or damaged file starts from {};
// a patch that is not an object changes nothing but the layout), written back in place.
Result<void> phone_job_patch(const fs::path& inbox, std::string_view stem, const json& patch);
// A new "pending" job requested by this desktop, replacing one of the same stem.
Result<void> phone_job_create(const fs::path& inbox, std::string_view stem, const std::string& op,
                              const std::string& source_file, const std::string& target_workspace,
                              const std::string& hub);
// "job not found" for every failure.
Result<json> phone_job_read(const fs::path& inbox, std::string_view stem);
// Failures are ignored.
void phone_job_remove(const fs::path& inbox, std::string_view stem);

// ---- in-flight jobs ----

// Owns one stem of the process-wide in-flight set while a job is processed; released when it
// goes, however the processing ended.
class PhoneJobClaim {
public:
    explicit PhoneJobClaim(std::string stem) : stem_(std::move(stem)) {}
    PhoneJobClaim(const PhoneJobClaim&) = delete;
    PhoneJobClaim& operator=(const PhoneJobClaim&) = delete;
    ~PhoneJobClaim();

private:
    std::string stem_;
};
// Nothing when another call holds the stem.
std::unique_ptr<PhoneJobClaim> claim_stem(const std::string& stem);

// ---- the watcher ----

// What one pass needs outside the folder.
struct WatchServices {
    std::function<void(const json& payload)> announce;                       // "job:received"
    std::function<Result<void>(uint64_t session, std::string_view bytes)> type_into;
    std::function<bool(uint64_t session)> session_published;                 // in this desktop's roster entry
};

// One watcher's memory: the folder, the node id taken at its start, and the names it handled.
struct WatchState {
    fs::path inbox;
    std::string node_id;
    std::vector<std::string> handled;
};

// The job-file name test: valid UTF-8, a leading ".", at least 9 bytes, ending ".job.json".
bool is_job_file_name(std::string_view name);
// The "job:received" payload of a job found in `inbox`.
json received_payload(const json& job, const fs::path& inbox);
// One look into the folder: every new pending job for this node is handled once.
void watch_pass(WatchState& state, const WatchServices& services);

inline constexpr std::chrono::seconds kWatchInterval{4};
// Replaces the running watcher (if any) by one on `inbox`; the first pass comes one interval
// after the start. `window` is the page that asked for it.
Result<void> start_watcher(const fs::path& inbox, WatchServices services,
                           std::chrono::milliseconds interval = kWatchInterval, const std::string& window = "");
// The watcher serves every window of the process, so one window that closes or stops asking
// ends it only when no other window still asks for it.
void stop_watcher_for(const std::string& window);
// Ends it whoever asked.
void stop_watcher();

// ---- processing ----

inline constexpr uint64_t kRecordingCancelId = 5'000'000;
inline constexpr uint64_t kCommandDispatchId = 5'000'001;
inline constexpr uint64_t kWriteDispatchId = 5'000'002;

inline constexpr std::string_view kOutsideInbox = "sourceFile is outside the inbox folder";
inline constexpr std::string_view kNotAWorkspace = "workspaceRoot is not a workspace of this desktop";

// The settings the page sends with each job.
struct ProcessSettings {
    std::optional<std::string> language;
    std::optional<std::string> quality;
    std::optional<std::string> prompt;
    std::optional<std::string> preset_id;
    std::optional<std::string> endpoint;
    std::optional<std::string> model;
    std::optional<std::string> api_key;
};

struct HistoryAnswer {
    bool can_undo = false;
    bool can_redo = false;
};

struct WriteAnswer {
    std::string result;
    std::string diff;
    bool changed = false;
    bool can_undo = false;
    bool can_redo = false;
};

struct ScanCall {
    std::string image;
    ProcessSettings settings;
};

struct RecordingCall {
    std::string audio;
    std::optional<std::string> language;
    std::optional<std::string> quality;
    std::optional<std::string> prompt;
    bool diarize = false;
    transcribe::CancelFlag cancel;
};

struct CommandCall {
    std::string cli;
    std::string prompt;
    std::string cwd;
};

// The services a job is worked off with; default_process_services() gives the real ones.
struct ProcessServices {
    std::shared_ptr<command_write::ProgressSink> sink;
    std::function<Result<std::string>(const RecordingCall&)> transcribe;  // the minutes file
    std::function<Result<std::string>(const std::string& minutes, const ProcessSettings&)> summarize;
    std::function<void(const std::string& image)> crop;
    std::function<Result<std::string>(const ScanCall&)> read_scan;  // the ".scan.md" file
    std::function<Result<std::string>(const CommandCall&)> command;
    std::function<Result<WriteAnswer>(const CommandCall&)> write;
    std::function<Result<HistoryAnswer>(const std::string& cwd, bool redo)> undo_redo;
    // Whether a folder is one of this desktop's workspaces (recent or open in a window).
    std::function<bool(const std::string& folder)> is_workspace;
};
ProcessServices default_process_services(const AppHandle& app);

// The open workspaces of the windows, installed by the application; features cannot see them.
void set_open_workspaces_provider(std::function<std::vector<std::string>()> provider);
// In the recent list or open in a window (trailing slashes and links do not matter).
bool is_desktop_workspace(const std::string& folder);
// Whether `file` (links followed) lies inside `inbox`.
bool inside_folder(const fs::path& inbox, const fs::path& file);

// Null-answering work of `phone_job_process`: a second call for a stem answers at once.
Result<void> phone_job_process(const fs::path& inbox, const std::string& stem, const ProcessSettings& settings,
                               const ProcessServices& services);
Result<void> phone_job_process_core(const fs::path& inbox, const std::string& stem, const ProcessSettings& settings,
                                    const ProcessServices& services);
Result<void> handle_phone_write(const fs::path& inbox, const std::string& stem, const json& job,
                                const ProcessServices& services);
Result<void> handle_phone_undo_redo(const fs::path& inbox, const std::string& stem, const json& job, bool redo,
                                    const ProcessServices& services);

// ---- roster ----

inline constexpr std::string_view kRosterRequest = "roster.request.json";
inline constexpr int64_t kRosterFreshMs = 1'800'000;
inline constexpr int64_t kLiveOtherMs = 300'000;

// "roster." + the id with every character outside ASCII letters, digits and "-" as one "_" +
// ".json".
std::string device_file_name(std::string_view id);
// This desktop's entry from the page's device, workspaces and merged sessions.
json build_entry(const json& device, const json& workspaces, const json& sessions,
                 const std::optional<std::string>& live_addr);
// The sessions of every window, the calling window's replaced by `sessions`, one per "id".
json roster_merged_sessions(const std::string& window, const json& sessions);
void roster_forget_window(const std::string& window);
// The entry this desktop built last, or nothing before the first publish.
std::optional<json> roster_self_read();
// Whether this desktop's last entry offers the terminal session `id`.
bool roster_offers_session(uint64_t id);
// Up to four whole writes in place, 25, 50, 100 and 200 ms after each failure.
Result<void> write_retry(const fs::path& path, std::string_view bytes);
bool is_fresh(const json& entry, int64_t now_ms);
// The fresh entries of the folder: the shared list's in its order, then new device files;
// stale device files are deleted.
std::vector<json> read_devices_at(const fs::path& inbox, int64_t now_ms);
Result<bool> refresh_shared(const fs::path& inbox);
Result<void> write_device_entry(const fs::path& inbox, const json& entry);
// Builds and keeps the entry, and writes it only where "roster.request.json" exists; true
// when the shared list was rewritten.
Result<bool> phone_roster_publish_sync(const fs::path& inbox, const json& device, const json& workspaces,
                                       const json& sessions);

// This desktop's live-channel address while the live service is bound.
std::optional<std::string> own_live_addr();

// ---- claims ----

inline constexpr int64_t kClaimLifeSecs = 1800;

struct ClaimNode {
    std::string id;
    bool designated = false;
    bool has_workspace = false;
};
// The arbitration itself: the pool, then the smallest id byte by byte.
std::string claim_winner(const std::vector<ClaimNode>& candidates, bool has_target);

Result<fs::path> claim_path(const fs::path& inbox, std::string_view stem);
struct ClaimTiming {
    int sidecar_reads = 8;
    std::chrono::milliseconds pause{2000};
};
Result<bool> phone_claim_capture_sync(const fs::path& inbox, const std::string& stem, bool designated,
                                      const ClaimTiming& timing = {});
void phone_release_claim_sync(const fs::path& inbox, const std::string& stem);

// ---- compute target and live offload ----

// The roster choice among `entries`: designated, capable, not `own_id`, seen within five
// minutes; the first such, or the first such with a GPU.
std::optional<std::string> choose_roster_target(const std::vector<json>& entries, const std::string& own_id,
                                                bool need_vision, int64_t now_ms);
std::optional<std::string> resolve_compute_target(const fs::path& inbox, const std::string& mode, bool need_vision);

struct OffloadRequest {
    std::string inbox;
    std::string stem;
    std::string op;
    std::string audio_path;
    std::string target_workspace;
    std::string mode;
    bool memo = false;
    bool diarize = false;
    std::optional<std::string> prompt;
};
// The compact upload description (ten keys, ascending).
std::string upload_description(const OffloadRequest& request, const std::string& reply_addr,
                               const std::string& reply_id);
// The receiver's answer: accepted, or the error text.
Result<void> interpret_upload_reply(long status, std::string_view body);

struct OffloadTarget {
    std::string id;
    std::string live_addr;
};
// The live channel as the offload sees it. Until the live channel offers node choice, per-node
// credentials and uploads, these stay empty and the offload answers false.
struct OffloadServices {
    std::function<std::optional<std::string>()> live_addr;
    std::function<std::optional<OffloadTarget>(const fs::path& inbox, bool scan)> pick_node;
    // The credential the chosen node issued to this desktop for that address; never this
    // desktop's own token. Looked up by address, so a shared-folder entry that claims a known
    // node's id under another address gets no credential.
    std::function<std::optional<std::string>(const OffloadTarget& target)> credential;
    std::function<Result<void>(const OffloadTarget&, const std::string& credential, std::string body,
                               const std::string& description)>
        upload;
};
void set_offload_services(OffloadServices services);
Result<bool> phone_try_live_offload(const OffloadRequest& request);
Result<bool> phone_try_live_offload(const OffloadRequest& request, const OffloadServices& services);

void register_commands(commands::CommandTable& table);

}  // namespace corvane::phone
