#include "app/app_module.h"
#include "app/modes.h"
#include "core/scratch_sweep.h"

#include <csignal>
#include <string>
#include <vector>

// The command-line modes run from the executable; the GUI application, and the modes that need
// libraries the executable leaves out, run in the application module, loaded on demand.
int main(int argc, char** argv) {
    // A closed pipe (an agent that went away) is an error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    // Scratch folders of earlier processes that were killed before they could remove their own.
    corvane::remove_dead_scratch_dirs();
    std::vector<std::string> args(argv, argv + argc);
    if (auto flag = corvane::app::selected_mode_flag(args))
        if (const auto* mode = corvane::app::executable_mode(*flag)) return mode->run(args);
    // The app's own state files that a killed writer left half done (a device's token among
    // them); the small modes above leave this to the app.
    corvane::remove_dead_atomic_temporaries();
    return corvane::app::run_app_module(argc, argv);
}
