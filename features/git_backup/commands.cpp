/*
 * Exposes the backup operations to the command table under string names. Each handler reads its
 * arguments, hands a failed read or operation back through TRY, and turns the result into JSON.
 * The folder is a required argument, while the list limit and the snapshot label are optional.
 */
#include "features/git_backup/git_backup.h"

#include "platform/commands/command_table.h"

namespace corvane::git_backup {

using commands::Args;
using commands::CallContext;
using commands::CommandTable;

void register_commands(CommandTable& table) {
    table.sync("git_backup_status", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        return to_json(status(cwd));
    });
    table.sync("git_backup_list", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        auto limit = TRY(args.opt<uint64_t>("limit"));
        auto out = ordered_json::array();
        // Listing has no error result, so a folder without snapshots and a failed git log both
        // answer an empty array.
        for (const auto& snap : git_backup_list(cwd, limit)) out.push_back(to_json(snap));
        return out;
    });
    table.sync("git_backup_enable", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        return to_json(TRY(git_backup_enable(cwd)));
    });
    table.sync("git_backup_snapshot", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        auto label = TRY(args.opt<std::string>("label"));
        auto id = TRY(git_backup_snapshot(cwd, label));
        // Null tells the caller that nothing was committed because the files match the newest
        // snapshot.
        return id ? ordered_json(*id) : ordered_json(nullptr);
    });
    table.sync("git_backup_restore", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto cwd = TRY(args.get<std::string>("cwd"));
        auto sha = TRY(args.get<std::string>("sha"));
        return to_json(TRY(git_backup_restore(cwd, sha)));
    });
}

}  // namespace corvane::git_backup
