// The scheduler and the runs of assistant tasks on this desktop.
#include "features/assistant/assistant.h"

#include "core/log.h"
#include "features/command_write/command_write.h"
#include "features/dispatch/dispatch.h"
#include "features/live_client/live_client.h"
#include "features/notify/notifications.h"

#include <atomic>
#include <set>
#include <thread>

namespace corvane::assistant {

// ---- file locations ----

std::optional<fs::path> home_dir() {
    // HOME is asked first, and USERPROFILE counts only when HOME is unset or empty. An empty value
    // is treated as unset, since a path built on it would be relative to the working directory.
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value && *value) return fs::path(value);
    }
    return std::nullopt;
}

namespace {
// A missing home folder is passed on as nullopt instead of a substitute folder. The save functions
// below turn it into an error, while the readers take it as an empty list.
std::optional<fs::path> in_state_dir(const char* file) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / file;
}
}  // namespace

std::optional<fs::path> local_store_path() { return in_state_dir("assistant-tasks.json"); }
std::optional<fs::path> node_store_path() { return in_state_dir("assistant-tasks-node.json"); }
// The inbox folder comes from the caller and gets no ".corvane" part. Callers must rule out an
// empty name first, because it would give a bare file name in the working directory.
fs::path inbox_store_path(std::string_view inbox) { return fs::path(std::string(inbox)) / "assistant-tasks.json"; }
std::optional<fs::path> local_allow_path() { return in_state_dir("assistant-allowlist.json"); }
std::optional<fs::path> local_pending_path() { return in_state_dir("assistant-pending.json"); }

Result<void> save_local(const std::vector<AssistantTask>& tasks) {
    auto path = local_store_path();
    if (!path) return fail("no HOME dir");
    return save_store(*path, tasks);
}

Result<void> save_node(const std::vector<AssistantTask>& tasks) {
    auto path = node_store_path();
    if (!path) return fail("no HOME dir");
    return save_store(*path, tasks);
}

// The first list holding an id wins, in the order local, node, inbox. With local [a, b], node [b,
// c] and inbox [c, d] the result is a, b, c, d, where b is the local copy and c the node copy.
// Repeated ids within one list are dropped the same way.
std::vector<AssistantTask> merged(const std::vector<AssistantTask>& local, const std::vector<AssistantTask>& node,
                                  const std::optional<std::vector<AssistantTask>>& inbox) {
    std::vector<AssistantTask> out;
    std::set<std::string> seen;
    auto walk = [&](const std::vector<AssistantTask>& list) {
        for (const auto& task : list)
            if (seen.insert(task.id).second) out.push_back(task);
    };
    walk(local);
    walk(node);
    if (inbox) walk(*inbox);
    return out;
}

std::optional<std::string> gemini_key_for(std::string_view cli) {
    if (!dispatch::is_gemini(cli)) return std::nullopt;
    return dispatch::gemini_api_key();
}

// The first call gives 9100000, the next 9100001, and the count starts over with each process. The
// atomic add lets the scheduler thread and a run-now command draw ids without a lock; relaxed
// order is enough because only uniqueness matters.
uint64_t next_dispatch_id() {
    static std::atomic<uint64_t> seq{0};
    return 9100000 + seq.fetch_add(1, std::memory_order_relaxed);
}

// ---- neighbours ----

Services& services() {
    // The object is never deleted, so the detached scheduler thread can still reach it while
    // static objects are being destroyed at exit.
    static auto* s = new Services();
    return *s;
}

void install_services(const AppHandle& app) {
    Services& s = services();
    // The ping hook is replaced on each install, while the two hooks below are set only when still
    // empty, so values put there earlier stay. paired_ping is looked up when a ping is sent, so it
    // may be installed after this function has run.
    s.ping = [app](const Ping& ping) {
        notifications::dispatch(app, ping.ok ? notifications::NotifyKind::success : notifications::NotifyKind::error,
                                "Assistant · " + ping.title, command_write::cut_chars(ping.message, 200), std::nullopt);
        // The paired-device half belongs to the phone features.
        if (auto paired = services().paired_ping) paired(ping);
    };
    if (!s.device_name) s.device_name = [] { return std::pair<std::string, std::string>(); };
    if (!s.is_paired) s.is_paired = [](std::string_view node_id) { return live_client::node_paired(node_id); };
}

namespace {

void announce(const Ping& ping) {
    if (services().ping) services().ping(ping);
}

std::mutex inflight_mutex;
std::set<std::string>& inflight() {
    static auto* set = new std::set<std::string>();
    return *set;
}

// Testing and marking happen under one lock, so of two callers with the same id just one gets
// true. That caller has to call release() when its run is done, or later claims for the id fail.
bool claim(const std::string& id) {
    std::lock_guard lock(inflight_mutex);
    return inflight().insert(id).second;
}

void release(const std::string& id) {
    std::lock_guard lock(inflight_mutex);
    inflight().erase(id);
}

dispatch::RawDispatchRequest request_for(const AssistantTask& task) {
    dispatch::RawDispatchRequest request;
    request.cli = task.cli;
    request.prompt = task.prompt;
    request.cwd = task.cwd;
    request.write = task.write;
    return request;
}

}  // namespace

// Failures come back as a record with ok false and the error text as summary, so callers handle
// both outcomes alike. Call it without the store lock: a run can last long, and other store users
// would wait for it. The time in the record is the start of the run.
RunRecord run_task_desktop(const AssistantTask& task) {
    RunRecord record;
    record.at = now_unix();
    auto request = request_for(task);
    auto sink = std::make_shared<dispatch::NoopSink>();
    if (!task.write) {
        auto answer = dispatch::dispatch_raw_with_sink(request, next_dispatch_id(), run_silence_secs,
                                                       gemini_key_for(task.cli), sink);
        record.ok = answer.has_value();
        record.summary = truncate(answer ? *answer : answer.error(), summary_chars);
        return record;
    }
    // Writing tasks go through the command_write core under the shared write_dispatch_id, whereas
    // the read-only branch above draws a fresh id for each run.
    json body = {{"cli", request.cli}, {"prompt", request.prompt}, {"cwd", request.cwd}, {"write", true}};
    auto result =
        command_write::run_write_core(run_silence_secs, body, sink, write_dispatch_id, dispatch::agent_dispatch());
    record.ok = result.has_value();
    record.summary = truncate(result ? result->result : result.error(), summary_chars);
    // Only a run that succeeded and reported changes counts as having written; a failed one has no
    // result to ask.
    record.wrote = result && result->changed;
    return record;
}

// The store is loaded again here because it may have been edited during the run, and the record is
// applied by id to that newer list. The ping and the delivery come after the lock is released, and
// only a successful run is delivered.
void finish_local(const AssistantTask& task, const RunRecord& record) {
    {
        std::lock_guard lock(store_lock());
        auto path = local_store_path();
        auto list = path ? load_store(*path) : std::vector<AssistantTask>{};
        apply_run(list, task.id, record, now_unix());
        (void)save_local(list);
    }
    announce({task.id, task.title, task.cwd, record.summary, record.ok});
    if (record.ok) deliver_and_notify(task, record.summary);
}

// Due tasks are taken and the changed store is saved under the lock before the first of them runs.
// The runs then happen one after another without the lock, so a long task delays those behind it
// but does not block edits.
void run_due_local(int64_t now) {
    Due due;
    {
        std::lock_guard lock(store_lock());
        auto path = local_store_path();
        auto list = path ? load_store(*path) : std::vector<AssistantTask>{};
        due = take_due(list, now, false);
        if (due.changed) (void)save_local(list);
    }
    for (const auto& task : due.tasks) {
        if (!claim(task.id)) continue;  // a run-now command has it
        RunRecord record = run_task_desktop(task);
        finish_local(task, record);
        // The claim is kept until the record is stored, so a run-now command cannot start the same
        // task between the run and its bookkeeping.
        release(task.id);
    }
}

void start_scheduler() {
    static std::atomic<bool> started{false};
    // exchange() returns the old value, so just the first call starts a thread and later calls do
    // nothing.
    if (started.exchange(true)) return;
    std::thread([] {
        constexpr auto period = std::chrono::seconds(30);
        // Starting at the present moment makes the first pass run at once. The steady clock keeps
        // the ticks in place when the wall clock is changed.
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
            // A pass that outlasts a period makes the missed ticks fire at once, one pass each.
            std::this_thread::sleep_until(next_tick);
            next_tick += period;
            // An exception leaving a thread function would end the whole process. Caught here, it
            // costs the rest of this pass, and the loop goes on with the next tick.
            try {
                run_due_local(now_unix());
            } catch (const std::exception& e) {
                diag("assistant", "scheduler pass failed: {}", e.what());
            }
        }
    }).detach();
}

Result<std::vector<AssistantTask>> run_now(const std::string& id, const std::optional<std::string>& inbox_arg) {
    std::optional<std::string> inbox;
    if (inbox_arg && !inbox_arg->empty()) inbox = inbox_arg;
    std::optional<AssistantTask> found;
    {
        std::lock_guard lock(store_lock());
        // Stores are searched in the same order as in merged(), so the copy that runs is the one
        // the task list shows. Once a copy is found, the later calls return at once.
        auto look = [&](const std::vector<AssistantTask>& list) {
            if (found) return;
            for (const auto& task : list)
                if (task.id == id) {
                    found = task;
                    return;
                }
        };
        if (auto path = local_store_path()) look(load_store(*path));
        if (auto path = node_store_path()) look(load_store(*path));
        if (inbox) look(load_store(inbox_store_path(*inbox)));
    }
    if (!found) return fail("no such task");
    if (!claim(id)) return fail("task is already running");
    const AssistantTask task = *found;
    RunRecord record = run_task_desktop(task);
    {
        std::lock_guard lock(store_lock());
        // A node task is recorded in the node store and, when an inbox was given, in its inbox
        // copy as well. Each list is loaded anew, since the run took place without the lock.
        if (task.is_node()) {
            auto path = node_store_path();
            auto list = path ? load_store(*path) : std::vector<AssistantTask>{};
            apply_run(list, id, record, now_unix());
            (void)save_node(list);
            if (inbox) {
                auto inbox_path = inbox_store_path(*inbox);
                auto inbox_list = load_store(inbox_path);
                apply_run(inbox_list, id, record, now_unix());
                (void)save_store(inbox_path, inbox_list);
            }
        } else {
            auto path = local_store_path();
            auto list = path ? load_store(*path) : std::vector<AssistantTask>{};
            apply_run(list, id, record, now_unix());
            (void)save_local(list);
        }
    }
    announce({task.id, task.title, task.cwd, record.summary, record.ok});
    if (record.ok) deliver_and_notify(task, record.summary);
    release(id);
    // The reply is read from the stores again, so it holds the new record as well as edits made
    // during the run. task_list() takes the store lock itself, which the block above has given up
    // by now.
    return task_list(inbox_arg);
}

}  // namespace corvane::assistant
