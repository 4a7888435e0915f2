#pragma once
// The command-line modes that coding agents, prompt hooks, the terminal wrapper and remote
// workspaces start this executable in. Each is chosen by one whole argument, tested in table
// order; the first match decides and nothing of the GUI is set up.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

struct ModeEntry {
    std::string_view flag;
    int (*run)(std::span<const std::string> args);  // the process's exit status
};

std::span<const ModeEntry> mode_table();

// True when one whole argument (the program path included) equals `flag`, case-sensitively.
bool has_whole_argument(std::span<const std::string> args, std::string_view flag);

// The mode the arguments ask for, or null for the GUI.
const ModeEntry* select_mode(std::span<const std::string> args);

}  // namespace corvane::app
