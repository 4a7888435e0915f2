#pragma once
// The window shell on GTK 3 and WebKitGTK: real windows whose pages come from the app's own
// `corvane://localhost/` origin, command calls through a script message handler, events into
// pages by script. It lives in a module of its own ("libcorvane-gtk.so", beside the executable)
// that is loaded on first use, so processes that never open a window never load GTK.
#include "platform/shell/shell.h"

#include <memory>

namespace corvane::shell {

// Loads the module and makes the shell; a clear error when the module is missing or broken.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options, bool stdio_driver);

// The module's one entry point, looked up by name.
using GtkShellFactory = Result<std::unique_ptr<Shell>> (*)(ShellOptions options, bool stdio_driver);
inline constexpr const char* kGtkModuleName = "libcorvane-gtk.so";
inline constexpr const char* kGtkFactorySymbol = "corvane_make_gtk_shell";

}  // namespace corvane::shell
