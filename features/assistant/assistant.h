#pragma once
// Scheduled assistant tasks: prompts an agent CLI runs on its own at set times, here or on a
// paired machine, with the outcome recorded on the task, announced, and mailed after the user's
// approval. The records and their store files, the schedule arithmetic on the local wall clock,
// the scheduler, task runs, e-mail delivery and the task commands.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/app_handle.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::assistant {

namespace fs = std::filesystem;

// ---- records ----

struct Schedule {
    enum class Kind { interval, daily, weekly, once };
    Kind kind = Kind::interval;
    uint64_t every_mins = 0;  // interval
    uint8_t at_hour = 0;      // daily, weekly
    uint8_t at_min = 0;       // daily, weekly
    uint8_t weekday = 0;      // weekly, 0 = Sunday
    int64_t at_unix = 0;      // once
    bool operator==(const Schedule&) const = default;
};
// "kind" first, then the variant's own fields; "kind" may stand anywhere when read.
Result<Schedule> read_schedule(const json& value);
void to_json(ordered_json& out, const Schedule& schedule);

struct RunRecord {
    int64_t at = 0;
    bool ok = false;
    std::string summary;
    bool wrote = false;
    bool operator==(const RunRecord&) const = default;
};

struct AssistantTask {
    std::string id;
    std::string title;
    std::string prompt;
    std::string cwd;
    std::string cli;
    bool write = false;
    Schedule schedule;
    bool enabled = true;
    std::string executor = "local";
    std::string node_id;
    std::optional<std::string> email_to;
    std::optional<RunRecord> last_run;
    std::optional<int64_t> next_run;

    bool is_node() const { return executor == "node"; }
    bool operator==(const AssistantTask&) const = default;
};

struct PendingSend {
    std::string id;
    std::string task_id;
    std::string task_title;
    std::string recipient;
    std::string subject;
    std::string body;
    std::string cli;
    std::string cwd;
    int64_t at = 0;
};

struct Store {
    std::vector<AssistantTask> tasks;
};
struct PendingStore {
    std::vector<PendingSend> pending;
};
struct Allowlist {
    std::vector<std::string> recipients;
};

inline std::string default_local() { return "local"; }

// ---- stores ----

// Missing, unreadable or invalid files (one bad record anywhere) read as empty lists.
std::vector<AssistantTask> load_store(const fs::path& path);
std::vector<PendingSend> load_pending(const fs::path& path);
std::vector<std::string> load_allowlist(const fs::path& path);
// Pretty form, no final line feed, replaced whole. A file that exists but does not load is
// renamed aside (".bad-<unix time>") first, so one bad record never empties a store for good.
// Errors: "mkdir: {}", "serialize: {}", "write: {}".
Result<void> save_store(const fs::path& path, const std::vector<AssistantTask>& tasks);
Result<void> save_pending(const fs::path& path, const std::vector<PendingSend>& pending);
Result<void> save_allowlist(const fs::path& path, const std::vector<std::string>& recipients);

// Held around every load-change-save of a task or pending store; never while an agent runs.
std::mutex& store_lock();

// ---- time ----

int64_t now_unix();
// The next local wall-clock hour:minute strictly after `now` among nine candidate dates, 24
// hours apart; skipped and repeated wall-clock times are passed over.
std::optional<int64_t> next_clock(int64_t now, uint8_t hour, uint8_t minute, bool weekly, uint8_t weekday);
void recompute_next(AssistantTask& task, int64_t now);
struct Due {
    std::vector<AssistantTask> tasks;
    bool changed = false;
};
Due take_due(std::vector<AssistantTask>& tasks, int64_t now, bool node);
void apply_run(std::vector<AssistantTask>& tasks, std::string_view id, RunRecord record, int64_t now);

// ---- helpers ----

bool is_allowed(const std::vector<std::string>& allowlist, std::string_view recipient);
std::string send_prompt(std::string_view recipient, std::string_view subject, std::string_view body);
// The first `limit` characters and "…" when longer.
std::string truncate(std::string_view text, size_t limit);

// ---- file locations ----

// HOME when set and not empty, else USERPROFILE when set and not empty.
std::optional<fs::path> home_dir();
std::optional<fs::path> local_store_path();
std::optional<fs::path> node_store_path();
fs::path inbox_store_path(std::string_view inbox);
std::optional<fs::path> local_allow_path();
std::optional<fs::path> local_pending_path();
Result<void> save_local(const std::vector<AssistantTask>& tasks);  // "no HOME dir" without a home
Result<void> save_node(const std::vector<AssistantTask>& tasks);
std::vector<AssistantTask> merged(const std::vector<AssistantTask>& local, const std::vector<AssistantTask>& node,
                                  const std::optional<std::vector<AssistantTask>>& inbox);
std::optional<std::string> gemini_key_for(std::string_view cli);
uint64_t next_dispatch_id();  // 9,100,000 + a process-wide counter
inline constexpr uint64_t write_dispatch_id = 9200000;
inline constexpr uint64_t run_silence_secs = 600;
inline constexpr size_t summary_chars = 2000;

// ---- what the assistant needs of its neighbours ----

struct Ping {
    std::string task_id;
    std::string title;
    std::string cwd;
    std::string message;
    bool ok = false;
};

struct Services {
    // Announces a result: a desktop notice ("Assistant · {title}", the first 200 characters),
    // then `paired_ping`.
    std::function<void(const Ping&)> ping;
    // The paired-device half of an announcement (ring record and push), which the phone
    // features provide; install_services keeps it.
    std::function<void(const Ping&)> paired_ping;
    // This desktop's node identity (device id, display name); empty until the device roster
    // provides one.
    std::function<std::pair<std::string, std::string>()> device_name;
    // Whether this desktop has paired with the node of that id. Nothing else ever receives the
    // live-channel token; until the live channel keeps paired devices, no node is paired.
    std::function<bool(std::string_view node_id)> is_paired;
};
// The process-wide set; install_services fills the defaults.
Services& services();
void install_services(const AppHandle& app);

// ---- runs ----

// One run of a task on this desktop; never fails (an error becomes ok false).
RunRecord run_task_desktop(const AssistantTask& task);
// Records, announces and (on success) delivers a finished local run.
void finish_local(const AssistantTask& task, const RunRecord& record);
// One scheduler pass over the local store at `now`.
void run_due_local(int64_t now);
// Runs for the life of the process: a pass at once, then every 30 seconds (missed ticks are
// made up one pass each). Only the first call starts it.
void start_scheduler();
Result<std::vector<AssistantTask>> run_now(const std::string& id, const std::optional<std::string>& inbox);

// ---- delivery ----

Result<std::string> send_email_via_cli(const AssistantTask& task, std::string_view recipient,
                                       std::string_view subject, std::string_view body,
                                       std::optional<std::string> gemini_key);
// An answer counts as a sent e-mail only when it is "sent" (trimmed, any letter case).
bool answer_says_sent(std::string_view answer);
void deliver_and_notify(const AssistantTask& task, const std::string& summary);
Result<std::vector<PendingSend>> pending_approve(const std::string& id);
Result<std::vector<PendingSend>> pending_reject(const std::string& id);
Result<void> allowlist_set(const std::vector<std::string>& recipients);

// ---- task commands and paired machines ----

std::vector<AssistantTask> task_list(const std::optional<std::string>& inbox);
Result<std::vector<AssistantTask>> task_upsert(AssistantTask task, const std::optional<std::string>& inbox);
Result<std::vector<AssistantTask>> task_delete(const std::string& id, const std::optional<std::string>& inbox);
Result<std::vector<AssistantTask>> task_set_enabled(const std::string& id, bool enabled,
                                                    const std::optional<std::string>& inbox);
void push_task_to_nodes(const AssistantTask& task, const std::string& inbox);
bool announce_node_result(const std::string& task_id, const std::string& title, const std::string& cwd,
                          const std::string& summary, bool ok, int64_t at);
ordered_json list_nodes(const std::optional<std::string>& inbox);

void register_commands(commands::CommandTable& table);

}  // namespace corvane::assistant

namespace corvane {
template <>
struct Decode<assistant::Schedule> {
    static Result<assistant::Schedule> from(const json& value) { return assistant::read_schedule(value); }
};
template <>
struct Record<assistant::RunRecord> {
    using T = assistant::RunRecord;
    static constexpr std::string_view name = "RunRecord";
    static constexpr auto fields = std::tuple{
        field("at", &T::at, required),
        field("ok", &T::ok, required),
        field("summary", &T::summary, required),
        field("wrote", &T::wrote),
    };
};
template <>
struct Record<assistant::AssistantTask> {
    using T = assistant::AssistantTask;
    static constexpr std::string_view name = "AssistantTask";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, required),
        field("title", &T::title, required),
        field("prompt", &T::prompt, required),
        field("cwd", &T::cwd, required),
        field("cli", &T::cli, required),
        field("write", &T::write),
        field("schedule", &T::schedule, required),
        field("enabled", &T::enabled),
        field("executor", &T::executor),
        field("nodeId", &T::node_id),
        field("emailTo", &T::email_to),
        field("lastRun", &T::last_run, null_if_absent),
        field("nextRun", &T::next_run, null_if_absent),
    };
};
template <>
struct Record<assistant::PendingSend> {
    using T = assistant::PendingSend;
    static constexpr std::string_view name = "PendingSend";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, required),
        field("taskId", &T::task_id, required),
        field("taskTitle", &T::task_title, required),
        field("recipient", &T::recipient, required),
        field("subject", &T::subject, required),
        field("body", &T::body, required),
        field("cli", &T::cli),
        field("cwd", &T::cwd),
        field("at", &T::at, required),
    };
};
template <>
struct Record<assistant::Store> {
    static constexpr std::string_view name = "Store";
    static constexpr auto fields = std::tuple{field("tasks", &assistant::Store::tasks)};
};
template <>
struct Record<assistant::PendingStore> {
    static constexpr std::string_view name = "PendingStore";
    static constexpr auto fields = std::tuple{field("pending", &assistant::PendingStore::pending)};
};
template <>
struct Record<assistant::Allowlist> {
    static constexpr std::string_view name = "Allowlist";
    static constexpr auto fields = std::tuple{field("recipients", &assistant::Allowlist::recipients)};
};
}  // namespace corvane
