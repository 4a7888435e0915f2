#include "app/app_module.h"
#include "app/modes.h"

#include <csignal>
#include <string>
#include <vector>

// The command-line modes run from the executable; the GUI application is loaded on demand.
int main(int argc, char** argv) {
    // A closed pipe (an agent that went away) is an error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    if (const auto* mode = corvane::app::select_mode(args)) return mode->run(args);
    return corvane::app::run_app_module(argc, argv);
}
