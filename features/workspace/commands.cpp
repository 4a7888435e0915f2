#include "features/workspace/commands.h"

#include "features/workspace/cleanup.h"
#include "features/workspace/create.h"
#include "features/workspace/meta.h"
#include "platform/commands/command_table.h"

namespace corvane::workspace {

using commands::Args;
using commands::CallContext;

void register_commands(commands::CommandTable& table) {
    table.sync("workspace_meta_read", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspaceRoot"));
        auto meta = workspace_meta_read(root);
        if (!meta) return ordered_json(nullptr);
        return meta_to_json(*meta);
    });

    table.sync("workspace_meta_write", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspaceRoot"));
        auto meta = TRY(args.get<WorkspaceMeta>("meta"));
        TRY(workspace_meta_write(root, std::move(meta)));
        return ordered_json(nullptr);
    });

    table.sync("workspace_meta_ensure_gitignore", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspaceRoot"));
        TRY(workspace_meta_ensure_gitignore(root));
        return ordered_json(nullptr);
    });

    table.sync("create_workspace", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto parent = TRY(args.get<std::string>("parentDir"));
        auto name = TRY(args.get<std::string>("name"));
        return to_json(TRY(create_workspace(parent, name)));
    });

    table.sync("clean_workspace_now", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("workspacePath"));
        auto keep = TRY(args.opt<uint64_t>("keepRecentBackups"));
        auto hours = TRY(args.opt<uint64_t>("backupRetentionHours"));
        auto locks = TRY(args.opt<bool>("cleanStaleOfficeLocks"));
        if (!is_existing_directory(path)) return fail("workspace path not a directory: {}", path);
        CleanupPolicy policy;
        if (keep) policy.keep_recent_backups = *keep;
        if (hours) policy.backup_retention_hours = *hours;
        if (locks) policy.clean_stale_office_locks = *locks;
        return to_json(sweep_workspace_with(path, policy));
    });
}

}  // namespace corvane::workspace
