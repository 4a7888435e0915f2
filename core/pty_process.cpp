#include "core/pty_process.h"

#include "core/exec_prep.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>


#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace corvane {
namespace {

std::string system_error(int err) { return std::strerror(err); }

using exec_prep::c_strings;
using exec_prep::child_fail;
using exec_prep::exec_candidates;

struct Setup {
    int slave = -1;
    int status_fd = -1;
    int max_fd = 1024;
    const char* cwd = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char* const* candidates = nullptr;
};

[[noreturn]] void child_exec(const Setup& s) {
    // The app ignores SIGPIPE and may block or catch others; a shell expects none of that, and
    // ignored signals survive exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // A session of its own, with the terminal side as its controlling terminal: job control and
    // Ctrl-C then work as in any terminal emulator.
    if (::setsid() < 0) child_fail(s.status_fd, errno);
    if (::ioctl(s.slave, TIOCSCTTY, 0) < 0) child_fail(s.status_fd, errno);

    int status_fd = s.status_fd;
    if (status_fd < 3) {
        int moved = ::fcntl(status_fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) ::_exit(127);
        status_fd = moved;
    }
    int slave = s.slave;
    if (slave < 3) {
        int moved = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) child_fail(status_fd, errno);
        slave = moved;
    }
    for (int target = 0; target < 3; ++target)
        if (::dup2(slave, target) < 0) child_fail(status_fd, errno);

    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < s.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    if (s.cwd && ::chdir(s.cwd) != 0) child_fail(status_fd, errno);

    exec_prep::exec_candidates_or_fail(s.candidates, s.argv, s.envp, status_fd);
}

}  // namespace

Result<PtyPair> open_pty(uint16_t rows, uint16_t cols) {
    int master = -1, slave = -1;
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return fail("{}", system_error(errno));
    PtyPair pair{UniqueFd(master), UniqueFd(slave)};
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    return pair;
}

Result<pid_t> spawn_on_pty(const PtySpawn& spawn, int slave_fd) {
    if (spawn.argv.empty()) return fail("{}", system_error(EINVAL));
    std::vector<std::string> argv_strings = spawn.argv;
    std::vector<std::string> env_strings = spawn.env;
    std::vector<std::string> candidate_strings = exec_candidates(spawn.argv[0], env_strings);
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<char*> envp = c_strings(env_strings);
    std::vector<char*> candidates = c_strings(candidate_strings);
    std::string cwd = spawn.cwd ? spawn.cwd->string() : std::string();

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return fail("{}", system_error(errno));
    UniqueFd status_read(status[0]), status_write(status[1]);

    Setup setup;
    setup.slave = slave_fd;
    setup.status_fd = status_write.get();
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        setup.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    setup.cwd = spawn.cwd ? cwd.c_str() : nullptr;
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.candidates = candidates.data();

    pid_t pid = ::fork();
    if (pid < 0) return fail("{}", system_error(errno));
    if (pid == 0) child_exec(setup);
    status_write.reset();

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return fail("{}", system_error(child_errno));
    }
    return pid;
}

Result<void> resize_pty(int master_fd, uint16_t rows, uint16_t cols) {
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master_fd, TIOCSWINSZ, &size) != 0) return fail("{}", system_error(errno));
    return ok();
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    return exec_prep::environment_with(changes);
}

}  // namespace corvane
