#pragma once
// The window commands of the front-end: main windows, workspace claims and tabs, recent
// workspaces, stacking and cascading, saved layouts and the clamshell query.
#include "platform/commands/command_table.h"

namespace corvane::app::windows {

void register_commands(commands::CommandTable& table);

}  // namespace corvane::app::windows
