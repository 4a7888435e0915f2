#pragma once
// The GUI application lives in a shared module of its own, "libcorvane-app.so" beside the
// executable. The executable itself holds only the command-line modes, so the MCP server that
// every agent session starts maps a handful of libraries instead of GTK, WebKit and the rest.
namespace corvane::app {

inline constexpr const char* kAppModuleName = "libcorvane-app.so";
inline constexpr const char* kAppEntrySymbol = "corvane_run_app";
using AppEntry = int (*)(int argc, char** argv);

// Loads the module and runs the application; status 1 with a message when it cannot be loaded.
int run_app_module(int argc, char** argv);

}  // namespace corvane::app
