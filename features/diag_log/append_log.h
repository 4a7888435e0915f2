#pragma once
// The shared debug trace file: the front-end appends its own lines, and window creation leaves
// "[new-window] …" lines for developers and support to follow.
#include "core/result.h"

#include <string_view>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::diag_log {

// Appends `content` exactly as given (no time stamp, tag or line break) to the debug log file
// (core/log.h's debug_log_path). Fails with the system's error text, or when the file is not a
// regular file owned by this user.
Result<void> append_log(std::string_view content);

// Appends "[new-window] {message}\n"; every failure is ignored.
void nw_log(std::string_view message);

// append_log (sync).
void register_commands(commands::CommandTable& table);

}  // namespace corvane::diag_log
