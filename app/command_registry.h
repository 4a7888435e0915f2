#pragma once
// Every command the front-end can call, collected from the features that serve them.
#include "core/managed_state.h"
#include "platform/commands/command_table.h"

#include <memory>

namespace corvane::app {

std::shared_ptr<commands::CommandTable> build_command_table();

// Registers the process-wide state the features' commands ask for (file servers, watchers).
void manage_feature_state(ManagedState& states);

}  // namespace corvane::app
