#pragma once
// Every command the front-end can call, collected from the features that serve them.
#include "platform/commands/command_table.h"

#include <memory>

namespace corvane::app {

std::shared_ptr<commands::CommandTable> build_command_table();

}  // namespace corvane::app
