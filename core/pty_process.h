#pragma once
// Programs on a pseudo-terminal: the terminal panel's shells and the one-command dialogs. The
// child is prepared like every other child (default signals, empty mask, no stray descriptors)
// and then becomes the leader of a session whose controlling terminal is the new terminal side.
#include "core/result.h"
#include "core/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct PtyPair {
    UniqueFd master;  // the controlling side, close-on-exec
    UniqueFd slave;   // the terminal side, close-on-exec (the child gets it as 0, 1 and 2)
};

// Opens a pair of `rows` × `cols` characters. Fails with the system's error text.
Result<PtyPair> open_pty(uint16_t rows, uint16_t cols);

struct PtySpawn {
    std::vector<std::string> argv;  // argv[0] is looked up on the PATH of `env`
    std::vector<std::string> env;   // the child's whole environment, "NAME=value"
    std::optional<std::filesystem::path> cwd;
};

// Starts the program on the terminal side; answers its process id. Fails with the system's error
// text when the program could not be started (the failed child is reaped).
Result<pid_t> spawn_on_pty(const PtySpawn& spawn, int slave_fd);

// Resizes the terminal (pixel sizes 0). Fails with the system's error text.
Result<void> resize_pty(int master_fd, uint16_t rows, uint16_t cols);

// The current environment as "NAME=value" entries, with `changes` applied in order (nullopt
// removes the name); an entry that is set again keeps its place at the end.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace corvane
