// The front-end's commands for undoable writes.
#include "features/command_write/command_write.h"

#include "platform/commands/command_table.h"

namespace corvane::command_write {

namespace {

using commands::Args;
using commands::CallContext;

// The request object must carry the two fields the run reads itself; the rest goes on to the
// agent dispatch unchanged.
Result<json> bind_request(const Args& args) {
    json req = TRY(args.value("req"));
    auto invalid = [&](const std::string& reason) {
        return fail("invalid args `req` for command `{}`: {}", args.command(), reason);
    };
    if (!req.is_object()) return invalid(commands::type_error(req, "struct RawDispatchRequest").value());
    for (const char* key : {"cli", "prompt", "cwd"}) {
        auto it = req.find(key);
        if (it == req.end()) return invalid(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return invalid(commands::type_error(*it, "a string").value());
    }
    return req;
}

}  // namespace

void manage_state(ManagedState& states) { states.manage(std::make_shared<AgentDispatchSlot>()); }

void register_commands(commands::CommandTable& table) {
    table.sync("command_write_undo", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        return to_json(TRY(do_undo(ctx.app, cwd)));
    });
    table.sync("command_write_redo", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        return to_json(TRY(do_redo(ctx.app, cwd)));
    });
    table.sync("command_write_history_status", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        return to_json(command_write_history_status(cwd));
    });
    table.sync("workspace_git_info", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        return to_json(workspace_git_info(cwd));
    });
    table.blocking("dispatch_raw_write", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto dispatch_id = TRY(args.get<uint64_t>("dispatchId"));
        auto req = TRY(bind_request(args));
        auto timeout = TRY(args.opt<uint64_t>("timeoutSecs"));
        std::shared_ptr<AgentDispatchSlot> slot = ctx.app.states ? ctx.app.states->find<AgentDispatchSlot>() : nullptr;
        // The run itself checks git first and the agent runner after, so a folder without a
        // repository gets the git-setup offer whether or not a runner is installed.
        AgentDispatch agent = slot ? slot->get() : AgentDispatch{};
        auto sink = std::make_shared<WindowEventSink>(ctx.app);
        return to_json(TRY(run_write_core(timeout, req, sink, dispatch_id, agent)));
    });
    table.blocking("git_init_workspace", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        TRY(git_init_workspace_blocking(cwd));
        return ordered_json(nullptr);
    });
}

}  // namespace corvane::command_write
