#pragma once
// The terminal's commands for the front-end, and what start-up and window events call.
#include "features/terminal/terminal.h"
#include "platform/app_handle.h"

#include <optional>

#include <string>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::terminal {

void register_commands(commands::CommandTable& table);

// Events of background threads (readers, the done watcher) leave through the app's shell.
EmitFn emitter_for(const AppHandle& app);
EmitTextFn text_emitter_for(const AppHandle& app);

// The zsh-autosuggestions script a new zsh tab loads, or nothing.
std::optional<std::string> terminal_zsh_autosuggestions_status();

}  // namespace corvane::terminal
