#pragma once
// The front-end's commands for a workspace's metadata record, workspace creation and the
// cleanup sweep.
namespace corvane::commands {
class CommandTable;
}

namespace corvane::workspace {

// workspace_meta_read, workspace_meta_write, workspace_meta_ensure_gitignore, create_workspace,
// clean_workspace_now; all synchronous.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::workspace
