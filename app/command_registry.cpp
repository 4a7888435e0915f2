#include "app/command_registry.h"

#include "app/lifecycle.h"
#include "features/bridge/state.h"
#include "features/command_write/command_write.h"
#include "features/diag_log/append_log.h"
#include "features/file_ops/file_ops.h"
#include "features/file_server/file_server.h"
#include "features/git_backup/git_backup.h"
#include "features/files/commands.h"
#include "features/sidecars/sidecars.h"
#include "features/watchers/watchers.h"
#include "features/workspace/commands.h"

namespace corvane::app {

std::shared_ptr<commands::CommandTable> build_command_table() {
    auto table = std::make_shared<commands::CommandTable>();
    register_lifecycle_commands(*table);
    bridge::register_commands(*table);
    files::register_commands(*table);
    diag_log::register_commands(*table);
    file_ops::register_commands(*table);
    sidecars::register_commands(*table);
    file_server::register_commands(*table);
    watchers::register_commands(*table);
    workspace::register_commands(*table);
    git_backup::register_commands(*table);
    command_write::register_commands(*table);
    return table;
}

void manage_feature_state(ManagedState& states) {
    file_server::manage_state(states);
    watchers::manage_state(states);
    command_write::manage_state(states);
}

}  // namespace corvane::app
