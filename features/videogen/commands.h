#pragma once
#include "platform/commands/command_table.h"

namespace corvane::videogen {

// The generation commands: providers and keys, the queue, direct runs and cancels.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::videogen
