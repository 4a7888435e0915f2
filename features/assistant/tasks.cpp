// The task commands, and tasks for paired machines: kept in the node store and the shared inbox
// folder, pushed over the live channel, and their reported runs recorded once.
#include "features/assistant/assistant.h"

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "features/live_client/live_client.h"
#include "platform/commands/command_table.h"

#include <cstdio>
#include <set>

namespace corvane::assistant {

namespace {

// An empty inbox path means the same as none. Without this, inbox_store_path() would turn it into
// a file in the working directory.
std::optional<std::string> counted(const std::optional<std::string>& inbox) {
    if (inbox && !inbox->empty()) return inbox;
    return std::nullopt;
}

std::vector<AssistantTask> load_or_empty(const std::optional<fs::path>& path) {
    return path ? load_store(*path) : std::vector<AssistantTask>{};
}

}  // namespace

// All the stores are read under one lock. A task that task_upsert() is moving from one store to
// another therefore cannot show up half moved.
std::vector<AssistantTask> task_list(const std::optional<std::string>& inbox_arg) {
    auto inbox = counted(inbox_arg);
    std::lock_guard lock(store_lock());
    std::optional<std::vector<AssistantTask>> inbox_list;
    if (inbox) inbox_list = load_store(inbox_store_path(*inbox));
    return merged(load_or_empty(local_store_path()), load_or_empty(node_store_path()), inbox_list);
}

// The task is replaced as a whole: its id is removed from each loaded list and the new version
// appended to the right one. That also moves a task between local and node when its kind changes,
// and an edited task ends up last in its list.
Result<std::vector<AssistantTask>> task_upsert(AssistantTask task, const std::optional<std::string>& inbox_arg) {
    auto inbox = counted(inbox_arg);
    std::vector<AssistantTask> reply;
    {
        std::lock_guard lock(store_lock());
        int64_t now = now_unix();
        // Saving a one-time task with a time still ahead switches it on again, even if it came in
        // disabled. With now at 1000, a time of 1600 enables it, while 1000 or less leaves the
        // flag as sent. This comes before recompute_next() so that it works on the final flag.
        if (task.schedule.kind == Schedule::Kind::once && task.schedule.at_unix > now) task.enabled = true;
        recompute_next(task, now);
        auto local = load_or_empty(local_store_path());
        auto node = load_or_empty(node_store_path());
        std::optional<std::vector<AssistantTask>> in;
        if (inbox) in = load_store(inbox_store_path(*inbox));
        // A caller may send the task without its last run, and replacing the stored copy would
        // then lose it. It is fetched from the stored copy, so this has to happen before the drops
        // below.
        if (!task.last_run) {
            auto keep = [&](const std::vector<AssistantTask>& list) -> bool {
                for (const auto& stored : list)
                    if (stored.id == task.id) {
                        task.last_run = stored.last_run;
                        return true;
                    }
                return false;
            };
            // The search ends at the first list that has the id, even when that copy has no last
            // run either. The inbox is asked only if neither local nor node knows the task.
            if (!keep(local) && !keep(node) && in) keep(*in);
        }
        auto drop = [&](std::vector<AssistantTask>& list) {
            std::erase_if(list, [&](const AssistantTask& t) { return t.id == task.id; });
        };
        drop(local);
        drop(node);
        if (in) drop(*in);
        // A node task is kept in the node store and mirrored to the inbox if there is one; other
        // tasks go to the local store only. An older inbox copy of a task that has become local is
        // already gone through the drop above.
        if (task.is_node()) {
            node.push_back(task);
            if (in) in->push_back(task);
        } else {
            local.push_back(task);
        }
        // Files are saved one after another, and the first error ends the command. The push
        // further down is then not reached, so nodes are not sent a task that could not be stored
        // here.
        TRY(save_local(local));
        TRY(save_node(node));
        if (in) TRY(save_store(inbox_store_path(*inbox), *in));
        reply = merged(local, node, in);
    }
    if (task.is_node()) {
        // The push connects to each node in turn, so it runs on a background thread after the
        // store lock is released. The lambda holds its own copies of the task and the folder
        // because this function returns before it finishes.
        runtime().spawn_blocking([task, folder = inbox.value_or(std::string())] { push_task_to_nodes(task, folder); });
    }
    return reply;
}

// An id found nowhere is no error: the lists are saved as they were and returned. The reply is put
// together from the lists in memory while the lock is still held, so it matches what was just
// saved.
Result<std::vector<AssistantTask>> task_delete(const std::string& id, const std::optional<std::string>& inbox_arg) {
    auto inbox = counted(inbox_arg);
    std::lock_guard lock(store_lock());
    auto drop = [&](std::vector<AssistantTask>& list) {
        std::erase_if(list, [&](const AssistantTask& t) { return t.id == id; });
    };
    auto local = load_or_empty(local_store_path());
    drop(local);
    TRY(save_local(local));
    auto node = load_or_empty(node_store_path());
    drop(node);
    TRY(save_node(node));
    std::optional<std::vector<AssistantTask>> in;
    if (inbox) {
        in = load_store(inbox_store_path(*inbox));
        drop(*in);
        TRY(save_store(inbox_store_path(*inbox), *in));
    }
    return merged(local, node, in);
}

// Unlike task_delete(), this saves only the files that contain the id. A node task can sit in both
// the node store and the inbox, so each list is checked instead of stopping at the first hit. An
// unknown id changes nothing and returns the full list.
Result<std::vector<AssistantTask>> task_set_enabled(const std::string& id, bool enabled,
                                                    const std::optional<std::string>& inbox_arg) {
    auto inbox = counted(inbox_arg);
    std::lock_guard lock(store_lock());
    int64_t now = now_unix();
    auto change = [&](std::vector<AssistantTask>& list) {
        bool changed = false;
        for (auto& task : list) {
            if (task.id != id) continue;
            task.enabled = enabled;
            // The next run depends on the flag just set, so it is worked out again right away,
            // with the same now for each copy to keep them equal.
            recompute_next(task, now);
            changed = true;
        }
        return changed;
    };
    auto local = load_or_empty(local_store_path());
    if (change(local)) TRY(save_local(local));
    auto node = load_or_empty(node_store_path());
    if (change(node)) TRY(save_node(node));
    std::optional<std::vector<AssistantTask>> in;
    if (inbox) {
        in = load_store(inbox_store_path(*inbox));
        if (change(*in)) TRY(save_store(inbox_store_path(*inbox), *in));
    }
    return merged(local, node, in);
}

// The task goes to each suitable node in turn, over a connection of its own. A failed send is only
// logged and the loop moves on, so one unreachable node does not keep the others from getting the
// task.
void push_task_to_nodes(const AssistantTask& task, const std::string& inbox) {
    std::string self = services().device_name ? services().device_name().first : std::string();
    auto nodes = live_client::discover_nodes(inbox, now_unix());
    // The record passes through its text form to become a plain json value, and is wrapped as a
    // list with one entry.
    json message = {{"tasks", json::array({json::parse(dump_record(task))})}};
    std::string target(trim_blanks(task.node_id));
    for (const auto& node : nodes) {
        // Discovery can also return this desktop, which needs no push to itself. If no device name
        // is known, self is empty and the pairing check below has to do the sorting out.
        if (node.id == self) continue;
        // A blank node_id means every paired node. With node_id " n2 " the blanks are trimmed, and
        // only the node whose id is exactly "n2" passes.
        if (!target.empty() && target != node.id) continue;
        // Only a node this desktop paired with is sent the task, and with the credential that node
        // issued to this desktop: the owner token never leaves this machine.
        if (!services().is_paired || !services().is_paired(node.id)) continue;
        auto credential = live_client::node_credential(node.live_addr);
        if (!credential) continue;
        auto sent = live_client::LiveClient(node.live_addr, *credential).control("assistant_sync", message);
        if (sent)
            std::fprintf(stdout, "[assistant] live-pushed '%s' → %s\n", task.title.c_str(), node.id.c_str());
        else
            std::fprintf(stderr, "[assistant] live push → %s failed: %s (Drive fallback)\n", node.id.c_str(),
                         sent.error().c_str());
    }
    std::fflush(stdout);
}

// A report is identified by task id and run time. A second report for "t1:1700000000" returns
// false before the store or the ping is touched, while the same task with a later time counts as
// new. The return value tells whether this report was taken.
bool announce_node_result(const std::string& task_id, const std::string& title, const std::string& cwd,
                          const std::string& summary, bool ok, int64_t at) {
    {
        // This lock guards only the set and is released before the store lock is taken, so the two
        // are not held together and cannot deadlock over their order.
        static std::mutex seen_mutex;
        static auto* seen = new std::set<std::string>();
        std::lock_guard lock(seen_mutex);
        if (!seen->insert(task_id + ":" + std::to_string(at)).second) return false;
        // The memory stays bounded: the insert that brings the set to 201 entries empties it.
        if (seen->size() > 200) seen->clear();
    }
    {
        std::lock_guard lock(store_lock());
        auto path = node_store_path();
        auto list = load_or_empty(path);
        // A task missing from the node store is not added, and the file is left alone. The ping
        // below goes out all the same, because its title and text come from the report.
        bool known = std::any_of(list.begin(), list.end(), [&](const AssistantTask& t) { return t.id == task_id; });
        if (known) {
            // The run time is the one reported by the node, while now_unix() is this desktop's
            // clock. The last field is wrote, which is false because the report says nothing about
            // changed files.
            apply_run(list, task_id, RunRecord{at, ok, summary, false}, now_unix());
            (void)save_node(list);
        }
    }
    // Pinging happens after both locks are released, so a slow notification does not hold up the
    // store.
    if (services().ping) services().ping({task_id, title, cwd, summary, ok});
    return true;
}

// Machines that are not nodes are left out, as is this desktop. Pairing is not checked here, so a
// listed node may still be skipped by push_task_to_nodes().
ordered_json list_nodes(const std::optional<std::string>& inbox) {
    std::string self = services().device_name ? services().device_name().first : std::string();
    ordered_json out = ordered_json::array();
    for (const auto& node : live_client::discover_nodes(inbox.value_or(std::string()), now_unix())) {
        if (node.id == self || !node.is_node) continue;
        ordered_json entry;
        entry["id"] = node.id;
        // A node without a name is shown by its id, so the entry is not blank.
        entry["name"] = node.name.empty() ? node.id : node.name;
        entry["platform"] = node.platform;
        entry["whisper"] = node.whisper;
        entry["vision"] = node.vision;
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- commands ----

namespace {

using commands::Args;
using commands::CallContext;

ordered_json tasks_json(const std::vector<AssistantTask>& tasks) {
    ordered_json out = ordered_json::array();
    for (const auto& task : tasks) out.push_back(write_record(task));
    return out;
}

ordered_json pending_json(const std::vector<PendingSend>& drafts) {
    ordered_json out = ordered_json::array();
    for (const auto& draft : drafts) out.push_back(write_record(draft));
    return out;
}

}  // namespace

// Each handler unpacks its arguments before doing any work, and TRY returns the first error, so a
// call with a missing or wrong argument changes no store. The two commands that may take long,
// running a task and approving a draft, are registered as blocking and the rest as sync.
void register_commands(commands::CommandTable& table) {
    table.sync("assistant_task_list", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return tasks_json(task_list(TRY(args.opt<std::string>("inboxPath"))));
    });
    table.sync("assistant_task_upsert", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto task = TRY(args.get<AssistantTask>("task"));
        return tasks_json(TRY(task_upsert(std::move(task), TRY(args.opt<std::string>("inboxPath")))));
    });
    table.sync("assistant_task_delete", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto id = TRY(args.get<std::string>("id"));
        return tasks_json(TRY(task_delete(id, TRY(args.opt<std::string>("inboxPath")))));
    });
    table.sync("assistant_task_set_enabled", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto id = TRY(args.get<std::string>("id"));
        auto enabled = TRY(args.get<bool>("enabled"));
        return tasks_json(TRY(task_set_enabled(id, enabled, TRY(args.opt<std::string>("inboxPath")))));
    });
    // The answer arrives only after the run has ended and been recorded, so the list in it already
    // shows the result.
    table.blocking("assistant_task_run_now", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto id = TRY(args.get<std::string>("id"));
        return tasks_json(TRY(run_now(id, TRY(args.opt<std::string>("inboxPath")))));
    });
    // The result of announce_node_result() is dropped on purpose: a repeated report gets the same
    // null answer as a new one, so the sender need not treat it as a failure.
    table.sync("assistant_node_ping", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto task_id = TRY(args.get<std::string>("taskId"));
        auto title = TRY(args.get<std::string>("title"));
        auto cwd = TRY(args.get<std::string>("cwd"));
        auto summary = TRY(args.get<std::string>("summary"));
        auto ok_flag = TRY(args.get<bool>("ok"));
        auto at = TRY(args.get<int64_t>("at"));
        (void)announce_node_result(task_id, title, cwd, summary, ok_flag, at);
        return ordered_json(nullptr);
    });
    table.sync("assistant_list_nodes", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return list_nodes(TRY(args.opt<std::string>("inboxPath")));
    });
    table.sync("assistant_allowlist_get", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto path = local_allow_path();
        // Without a home folder the list is simply empty, not an error. The pending list below
        // answers in the same way.
        return ordered_json(path ? load_allowlist(*path) : std::vector<std::string>{});
    });
    table.sync("assistant_allowlist_set", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        // The inner TRY stops on a bad argument and the outer one on a failed change, so null is
        // returned only when the new list was accepted.
        TRY(allowlist_set(TRY(args.get<std::vector<std::string>>("recipients"))));
        return ordered_json(nullptr);
    });
    table.sync("assistant_pending_list", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto path = local_pending_path();
        return pending_json(path ? load_pending(*path) : std::vector<PendingSend>{});
    });
    table.blocking("assistant_pending_approve", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return pending_json(TRY(pending_approve(TRY(args.get<std::string>("id")))));
    });
    table.sync("assistant_pending_reject", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return pending_json(TRY(pending_reject(TRY(args.get<std::string>("id")))));
    });
}

}  // namespace corvane::assistant
