#pragma once
// The window shell on GTK 3 and WebKitGTK: real windows whose pages come from the app's own
// `corvane://localhost/` origin, command calls through a script message handler, events into
// pages by script.
#include "platform/shell/shell.h"

#include <memory>

namespace corvane::shell {

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options, bool stdio_driver);

}  // namespace corvane::shell
