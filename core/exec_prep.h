#pragma once
// What starting a program needs on both sides of fork, shared by the pipe-connected children of
// core/process and the terminal's children of core/pty_process: the environment and the files
// execvp would try are worked out before fork, because after fork in a threaded process the
// child may only make async-signal-safe calls.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::exec_prep {

// "NAME" of a "NAME=value" entry.
std::string_view env_name(std::string_view entry);

// This process's environment with the changes applied in order (nullopt removes the name).
std::vector<std::string> environment_with(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// The files execvp would try, in order; the PATH searched is the child's own (from `env`).
std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& env);

// argv-style pointers into `strings`, ended by a null pointer.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// In the child: reports errno to the parent through the status pipe and ends.
[[noreturn]] void child_fail(int status_fd, int err);

// In the child: execve of each candidate with execvp's rules (keep looking past missing files,
// remember a permission failure, stop at any other error; a file without #! is not handed to
// /bin/sh); reports the failure when none starts.
[[noreturn]] void exec_candidates_or_fail(char* const* candidates, char* const* argv, char* const* envp,
                                          int status_fd);

}  // namespace corvane::exec_prep
