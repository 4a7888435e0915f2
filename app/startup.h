#pragma once
// The process entry: a command-line mode when one is asked for, else the GUI application.
namespace corvane::app {

// Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace corvane::app
