#include "core/process.h"

#include "core/exec_prep.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace corvane {
namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read_end.reset(fds[0]);
    p.write_end.reset(fds[1]);
    return true;
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
    return exec_prep::environment_with(options.env);
}


using exec_prep::c_strings;
using exec_prep::child_fail;
using exec_prep::exec_candidates;

constexpr int kMaxPassFds = 16;

// Everything the child needs, prepared in the parent: after fork in a threaded process only
// async-signal-safe calls are allowed, so the child must not allocate.
struct ChildSetup {
    int stdio[3] = {-1, -1, -1};  // -1: inherit
    int status_fd = -1;
    int max_fd = 1024;
    const char* cwd = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char* const* candidates = nullptr;
    const int* pass_fds = nullptr;  // become 3, 4, … in the child
    int pass_count = 0;
    int life_fd = -1;  // the life pipe's read end when the group must end with us
};

// One pipe for the whole process, whose write end only this process holds (close-on-exec, and
// every keeper closes its copy at once): its reader sees end-of-file exactly when we are gone.
// A forked copy of this process that starts children makes a pipe of its own and lets go of
// the copy it inherited, so that neither outlives the other's keepers.
int life_pipe_read_end() {
    static std::mutex mutex;
    static pid_t owner = 0;
    static int ends[2] = {-1, -1};
    std::lock_guard lock(mutex);
    if (owner != ::getpid()) {
        for (int& fd : ends)
            if (fd >= 0) ::close(std::exchange(fd, -1));
        if (::pipe2(ends, O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
        owner = ::getpid();
    }
    return ends[0];  // the write end stays open until the process ends
}

void sleep_ms(int ms) {
    struct timespec pause {0, static_cast<long>(ms) * 1'000'000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Ends the keeper as the program ended: with its exit code, or by the same signal.
[[noreturn]] void end_as(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(1);
}

// Called in the child, after it made its group: forks the program, which returns here and goes
// on to exec, while this side becomes the group's keeper and never returns. Only
// async-signal-safe calls from here on.
void become_keeper_or_return(const ChildSetup& s) {
    const pid_t program = ::fork();
    if (program < 0) child_fail(s.status_fd, errno);
    if (program == 0) return;

    // A stop or a time-out signals the whole group: the program takes the signal, the keeper
    // waits to answer for it. SIGKILL still ends both.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    // Nothing but the life pipe: the program's streams and the start-status pipe must close
    // when the program ends or starts, and our copy of the life pipe's write end must go.
    const int life = s.life_fd;
    if (life > 0 && ::close_range(0, static_cast<unsigned>(life - 1), 0) != 0)
        for (int fd = 0; fd < life; ++fd) ::close(fd);
    if (::close_range(static_cast<unsigned>(life + 1), ~0U, 0) != 0)
        for (int fd = life + 1; fd < s.max_fd; ++fd) ::close(fd);

    const int program_fd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    for (;;) {
        int status = 0;
        pid_t done;
        while ((done = ::waitpid(program, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (done == program) end_as(status);
        if (done < 0) ::_exit(1);
        struct pollfd watch[2] = {{life, POLLIN, 0}, {program_fd, POLLIN, 0}};
        // Without a pidfd (an old kernel) the program's end is looked for four times a second.
        int ready = ::poll(watch, program_fd >= 0 ? 2 : 1, program_fd >= 0 ? -1 : 250);
        if (ready <= 0 || watch[0].revents == 0) continue;
        // Nobody ever writes into the pipe: readable means its writer is gone, and so are we.
        ::kill(0, SIGTERM);
        for (int waited = 0; waited < 3000; waited += 100) {
            while ((done = ::waitpid(program, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            if (done != 0) break;
            sleep_ms(100);
        }
        ::kill(0, SIGKILL);
        ::_exit(1);
    }
}

// Stands in for a wait status we never saw; no real status has all these bits set.
constexpr int kStatusLost = -1;

[[noreturn]] void child_exec(const ChildSetup& s) {
    // An ignored SIGPIPE and a blocked signal mask survive exec; programs expect neither.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::setpgid(0, 0);
    if (s.life_fd >= 0) become_keeper_or_return(s);

    // Lift any descriptor we still need out of 0..2 first (possible when the parent runs with
    // closed standard streams), so one dup2 cannot clobber another's source.
    // Descriptors below `first_free` are the standard streams and the handed-over ones.
    const int first_free = 3 + s.pass_count;
    int status_fd = s.status_fd;
    if (status_fd < first_free) {
        int moved = ::fcntl(status_fd, F_DUPFD_CLOEXEC, first_free);
        if (moved < 0) ::_exit(127);
        ::close(status_fd);
        status_fd = moved;
    }
    int lifted[kMaxPassFds];  // closed by exec
    for (int i = 0; i < s.pass_count; ++i) {
        lifted[i] = ::fcntl(s.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
        if (lifted[i] < 0) child_fail(status_fd, errno);
    }
    int stdio[3] = {s.stdio[0], s.stdio[1], s.stdio[2]};
    for (int& fd : stdio) {
        if (fd >= 0 && fd < 3) {
            int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (moved < 0) child_fail(status_fd, errno);
            ::close(fd);
            fd = moved;
        }
    }
    for (int target = 0; target < 3; ++target)
        if (stdio[target] >= 0 && ::dup2(stdio[target], target) < 0) child_fail(status_fd, errno);

    // Handed-over descriptors: placed from the copies lifted above the range, so placing one
    // never closes the source of another; dup2 leaves the placed copy open across exec.
    for (int i = 0; i < s.pass_count; ++i)
        if (::dup2(lifted[i], 3 + i) < 0) child_fail(status_fd, errno);

    // Descriptors other code opened without O_CLOEXEC must not reach the program either.
    if (::close_range(first_free, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = first_free; fd < s.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    if (s.cwd && ::chdir(s.cwd) != 0) child_fail(status_fd, errno);

    exec_prep::exec_candidates_or_fail(s.candidates, s.argv, s.envp, status_fd);
}

int wait_status_to_code(int status) {
    if (status == kStatusLost) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void set_nonblocking(int fd) {
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}


// Drains what is readable now; returns false once the stream is finished (EOF or error).
bool drain(int fd, std::string& into, size_t limit, bool& truncated) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            size_t room = into.size() < limit ? limit - into.size() : 0;
            size_t keep = std::min(room, static_cast<size_t>(n));
            into.append(buf, keep);
            if (keep < static_cast<size_t>(n)) truncated = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const ProcessOptions& options, bool pipe_stdin,
                                         bool pipe_stdout, bool pipe_stderr) {
    if (options.argv.empty()) return fail("spawn: empty argument list");
    if (options.pass_fds.size() > static_cast<size_t>(kMaxPassFds))
        return fail("spawn: more than {} descriptors to hand over", kMaxPassFds);
    const std::string& program = options.argv[0];
    auto spawn_error = [&](int err) { return fail("spawn {}: {}", program, std::strerror(err)); };

    std::vector<std::string> argv_strings = options.argv;
    std::vector<std::string> env_strings = build_environment(options);
    std::vector<std::string> candidate_strings = exec_candidates(program, env_strings);
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<char*> envp = c_strings(env_strings);
    std::vector<char*> candidates = c_strings(candidate_strings);
    std::string cwd = options.cwd ? options.cwd->string() : std::string();

    Pipe in, out, err, status;
    UniqueFd dev_null;
    if (pipe_stdin) {
        if (!make_pipe(in)) return spawn_error(errno);
    } else {
        dev_null.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (dev_null.get() < 0) return spawn_error(errno);
    }
    if (pipe_stdout && !make_pipe(out)) return spawn_error(errno);
    if (pipe_stderr && !make_pipe(err)) return spawn_error(errno);
    if (!make_pipe(status)) return spawn_error(errno);

    ChildSetup setup;
    setup.stdio[0] = pipe_stdin ? in.read_end.get() : dev_null.get();
    setup.stdio[1] = pipe_stdout ? out.write_end.get() : -1;
    setup.stdio[2] = pipe_stderr ? err.write_end.get() : -1;
    setup.status_fd = status.write_end.get();
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        setup.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    setup.cwd = options.cwd ? cwd.c_str() : nullptr;
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.candidates = candidates.data();
    setup.pass_fds = options.pass_fds.data();
    setup.pass_count = static_cast<int>(options.pass_fds.size());
    if (options.ends_with_us) {
        setup.life_fd = life_pipe_read_end();
        if (setup.life_fd < 0) return spawn_error(EMFILE);
    }

    pid_t pid = ::fork();
    if (pid < 0) return spawn_error(errno);
    if (pid == 0) child_exec(setup);

    // The child does the same; doing it here too means the group exists before we could ever
    // signal it, whichever side runs first.
    ::setpgid(pid, pid);

    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();
    status.write_end.reset();
    dev_null.reset();

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status.read_end.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return spawn_error(child_errno);
    }

    ChildProcess child;
    child.pid_ = pid;
    child.stdin_fd_ = in.write_end.release();
    child.stdout_fd_ = out.read_end.release();
    child.stderr_fd_ = err.read_end.release();
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      reaped_(other.reaped_),
      wait_status_(other.wait_status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        reaped_ = other.reaped_;
        wait_status_ = other.wait_status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (pid_ > 0 && !reaped_) {
        kill_group(SIGKILL);
        reap(true);
    }
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    pid_ = -1;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

bool ChildProcess::reap(bool block) {
    if (reaped_) return true;
    if (pid_ <= 0) return false;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            wait_status_ = status;
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // ECHILD: someone else reaped it (SIGCHLD ignored, or a stray waitpid(-1)); the status
        // is lost but the child is certainly gone.
        reaped_ = true;
        wait_status_ = kStatusLost;
        return true;
    }
}

std::optional<int> ChildProcess::try_wait() {
    if (!reap(false)) return std::nullopt;
    return wait_status_to_code(wait_status_);
}

int ChildProcess::wait() {
    if (!reap(true)) return -1;
    return wait_status_to_code(wait_status_);
}

bool ChildProcess::signaled() const { return reaped_ && wait_status_ != kStatusLost && WIFSIGNALED(wait_status_); }

void ChildProcess::kill_group(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

Result<ProcessOutput> run_process(const ProcessOptions& options) {
    const bool feed = options.stdin_data.has_value();
    ChildProcess child = TRY(ChildProcess::spawn(options, feed, true, true));
    set_nonblocking(child.stdin_fd_);
    set_nonblocking(child.stdout_fd_);
    set_nonblocking(child.stderr_fd_);

    ProcessOutput result;
    std::string_view to_write = feed ? std::string_view(*options.stdin_data) : std::string_view();
    if (feed && to_write.empty()) child.close_stdin();

    std::optional<Clock::time_point> deadline;
    if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
    auto expired = [&] { return deadline && Clock::now() >= *deadline; };

    while (child.stdin_fd_ >= 0 || child.stdout_fd_ >= 0 || child.stderr_fd_ >= 0) {
        if (expired()) {
            result.timed_out = true;
            break;
        }
        pollfd fds[3];
        int count = 0;
        int* owners[3];
        auto watch = [&](int& fd, short events) {
            if (fd < 0) return;
            fds[count] = pollfd{fd, events, 0};
            owners[count++] = &fd;
        };
        watch(child.stdin_fd_, POLLOUT);
        watch(child.stdout_fd_, POLLIN);
        watch(child.stderr_fd_, POLLIN);

        int ready = ::poll(fds, static_cast<nfds_t>(count), deadline ? millis_until(*deadline) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int poll_errno = errno;
            child.kill_group(SIGKILL);
            child.wait();
            return fail("run {}: {}", options.argv[0], std::strerror(poll_errno));
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = *owners[i];
            if (&fd == &child.stdin_fd_) {
                if (!(fds[i].revents & POLLOUT)) {  // reader gone
                    child.close_stdin();
                    continue;
                }
                size_t chunk = std::min<size_t>(to_write.size(), 64 * 1024);
                ssize_t n = write_without_sigpipe(fd, to_write.data(), chunk);
                if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
                // EPIPE: the child stopped reading; what it did not take is simply dropped.
                if (n < 0 && errno != EAGAIN && errno != EINTR) child.close_stdin();
                if (to_write.empty()) child.close_stdin();
                continue;
            }
            std::string& sink = &fd == &child.stdout_fd_ ? result.out : result.err;
            if (!drain(fd, sink, options.max_output, result.output_truncated)) close_fd(fd);
        }
    }

    // Both streams are closed, but the child may still be running (it can close them early).
    if (!result.timed_out && deadline) {
        auto pause = std::chrono::milliseconds(1);
        while (!child.reap(false)) {
            if (expired()) {
                result.timed_out = true;
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            auto nap = std::min(pause, std::max(left, std::chrono::milliseconds(1)));
            struct timespec ts {0, static_cast<long>(nap.count()) * 1'000'000L};
            ::nanosleep(&ts, nullptr);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }

    if (result.timed_out) {
        child.kill_group(SIGKILL);
        // It may have left its group (setsid); the direct child must still end for the reap.
        if (!child.reaped_) ::kill(child.pid_, SIGKILL);
        child.close_stdin();
        close_fd(child.stdout_fd_);
        close_fd(child.stderr_fd_);
    }
    child.reap(true);

    int status = child.wait_status_;
    if (status == kStatusLost) {
        result.exit_code = -1;
    } else if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_code = -1;
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

std::string exit_status_text(const ProcessOutput& output) {
    if (output.exit_code >= 0) return fmt::format("exit status: {}", output.exit_code);
    if (const char* name = ::sigabbrev_np(output.term_signal))
        return fmt::format("signal: {} (SIG{})", output.term_signal, name);
    return fmt::format("signal: {}", output.term_signal);
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("{}", std::strerror(EINVAL));
    std::vector<char*> args;
    for (const auto& arg : argv) {
        // A NUL would cut the argument short and name something else.
        if (arg.find('\0') != std::string::npos) return fail("{}", std::strerror(EINVAL));
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) return fail("{}", std::strerror(err));
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Started all the same; without a reaper it stays a zombie until we exit.
    }
    return ok();
}

ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n = ::write(fd, data, size);
    int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        struct timespec zero {};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

}  // namespace corvane
