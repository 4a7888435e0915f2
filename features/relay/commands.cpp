#include "features/relay/relay.h"

#include "platform/commands/command_table.h"

namespace corvane::relay {

using commands::Args;
using commands::CallContext;
using commands::CommandTable;

namespace {

// Upload progress goes to every window; the payload's "ws" and "kind" tell uploads apart.
ProgressSink progress_to(const CallContext& ctx) {
    return [app = ctx.app](const UploadProgress& progress) {
        if (app.shell) app.emit_ordered("relay:progress", write_record(progress));
    };
}

template <class T>
ordered_json records(const std::vector<T>& items) {
    auto out = ordered_json::array();
    for (const auto& item : items) out.push_back(write_record(item));
    return out;
}

}  // namespace

void register_commands(CommandTable& table) {
    table.blocking("relay_list_workspaces", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto token = TRY(args.get<std::string>("token"));
        return records(TRY(list_workspaces(token)));
    });
    table.blocking("relay_list_backups", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.folder("workspaceRoot"));
        auto token = TRY(args.get<std::string>("token"));
        return records(TRY(list_backups(root, token)));
    });
    table.blocking("relay_push_backup", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto root = TRY(args.folder("workspaceRoot"));
        auto token = TRY(args.get<std::string>("token"));
        return write_record(TRY(push_backup(root, token, progress_to(ctx))));
    });
    table.blocking("relay_pull_backup", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.folder("workspaceRoot"));
        auto token = TRY(args.get<std::string>("token"));
        auto version = TRY(args.opt<std::uint64_t>("version"));
        return ordered_json(TRY(pull_backup(root, token, version)));
    });
    table.sync("relay_adopt_workspace", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.folder("workspaceRoot"));
        auto id = TRY(args.get<std::string>("workspaceId"));
        TRY(adopt_workspace(root, id));
        return ordered_json(nullptr);
    });
    table.blocking("relay_sync_sidecar", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto root = TRY(args.folder("workspaceRoot"));
        auto token = TRY(args.get<std::string>("token"));
        return write_record(TRY(sync_sidecar(root, token, progress_to(ctx))));
    });
}

}  // namespace corvane::relay
