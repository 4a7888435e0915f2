#pragma once
// Child processes, always from an argument vector (never a shell), each in its own process
// group so that a time-out or a dropped guard ends everything the child started.
#include "core/result.h"

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH (the child's PATH, after env)
    // Overrides on top of the current environment, applied in order; nullopt removes the name.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> stdin_data;  // nullopt = /dev/null
    std::chrono::milliseconds timeout{0};   // 0 = none
    size_t max_output = 64u << 20;          // per stream; the rest is read and discarded
    // ChildProcess only: descriptors of ours handed to the child, pass_fds[i] becoming its
    // descriptor 3 + i (a DevTools pipe, for one). Ours stay open; the caller closes them.
    std::vector<int> pass_fds;
    // ChildProcess only: the child's whole process group ends with this process, however this
    // process ends (a quit, a crash, SIGKILL). A small keeper process leads the group: it runs the
    // program as its own child, answers for it (its pid is the one ChildProcess holds, and it ends
    // as the program ended), and ends the group once it sees this process gone. For programs
    // started for the person that would otherwise run on unseen: preview servers, their npm.
    bool ends_with_us = false;
};

struct ProcessOutput {
    int exit_code = -1;  // -1 when ended by a signal
    int term_signal = 0;
    bool timed_out = false;
    bool output_truncated = false;
    std::string out;
    std::string err;
    bool success() const { return !timed_out && exit_code == 0; }
};

// Runs the program to completion, feeding stdin and collecting both output streams
// concurrently. On time-out the whole process group gets SIGKILL and the call returns
// timed_out = true once the child is reaped. Fails only when the program could not be started:
// "spawn {argv0}: {reason}", or "spawn: empty argument list".
Result<ProcessOutput> run_process(const ProcessOptions& options);

// How a finished child ended, in the words error messages use: "exit status: {code}", or
// "signal: {number} (SIG{NAME})" ("signal: {number}" for a signal without a name).
std::string exit_status_text(const ProcessOutput& output);

// Starts a program (looked up on PATH) in a session of its own, standard input from /dev/null,
// and does not wait for it: the viewer or browser it starts outlives us and ignores our
// terminal's signals. It is reaped when it ends, so no zombie is left. Fails with the system's
// text for the failed start ("Invalid argument" for no program or an argument holding a NUL).
Result<void> spawn_detached(const std::vector<std::string>& argv);

// A long-running child, owned: dropping it while the child runs kills the child's whole
// process group and reaps it. Uses argv, env and cwd from the options; stdin_data, timeout and
// max_output belong to run_process. Streams not piped are inherited (stdin: /dev/null).
// One write(2) to a pipe whose reader may be gone: the failure comes back as EPIPE instead of a
// SIGPIPE that would end the whole process wherever the signal is not ignored (tests, tools).
// The signal is blocked on this thread for the write and the one the write raised is taken.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

class ChildProcess {
public:
    static Result<ChildProcess> spawn(const ProcessOptions& options, bool pipe_stdin,
                                      bool pipe_stdout, bool pipe_stderr);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return stdin_fd_; }  // -1 when not piped (or closed)
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    void close_stdin();

    // Exit status once ended: the exit code, or 128 + signal number.
    std::optional<int> try_wait();
    int wait();
    // Whether the reaped child was ended by a signal (its code then reads 128 + signal number).
    bool signaled() const;

    // Signals the child's process group. Does nothing once the child has been reaped, because
    // its group id may then belong to someone else.
    void kill_group(int sig = SIGKILL);

private:
    ChildProcess() = default;
    void release();
    bool reap(bool block);
    friend Result<ProcessOutput> run_process(const ProcessOptions& options);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    bool reaped_ = false;
    int wait_status_ = 0;  // raw waitpid status, valid once reaped_
};

}  // namespace corvane
