/*
 * Exposes the memo operations to the front-end as synchronous commands: each one reads its
 * arguments, calls the matching function and returns the resulting memo state as a record.
 */
#include "features/memo/memo.h"
#include "platform/commands/command_table.h"

namespace corvane::memo {

using commands::Args;
using commands::CallContext;

void register_commands(commands::CommandTable& table) {
    table.sync("workspace_memo_get", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspaceRoot"));
        return write_record(workspace_memo_get(root));
    });

    table.sync("workspace_memo_set", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspaceRoot"));
        auto text = TRY(args.get<std::string>("text"));
        // The inner TRY hands a failed save to the caller as the command's error, so a returned
        // state has been written to disk.
        return write_record(TRY(workspace_memo_set(root, text)));
    });

    table.sync("workspace_memo_archive", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspaceRoot"));
        return write_record(TRY(workspace_memo_archive(root)));
    });
}

}  // namespace corvane::memo
