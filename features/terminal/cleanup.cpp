/*
 * Does two separate jobs that share no state. The first scans /proc for this user's orphaned
 * shells, choosing them by parent, name and environment marker, then hangs them up and kills those
 * that stay. The second asks tmux for its sessions, kills those whose names pass is_corvane_name,
 * and turns the outcome into an exit code. Processes may vanish at any moment during the scan, so
 * the /proc helpers answer with nothing and the scan moves on.
 */
#include "features/terminal/cleanup.h"

#include "core/text.h"
#include "features/terminal/terminal.h"
#include "features/terminal/tmux.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace corvane::terminal {

namespace {

constexpr std::string_view kShellNames[] = {"sh", "bash", "zsh", "dash", "fish", "ksh", "mksh", "tcsh", "csh"};

// Read as a stream to its end, since /proc files report no useful size. The result may hold NUL
// bytes, as environ does.
std::optional<std::string> read_proc(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ProcInfo {
    pid_t ppid = 0;
    std::string comm;
    // Stays at this value when no Uid line is found; it then differs from the caller's uid and the
    // process is left alone.
    uid_t uid = static_cast<uid_t>(-1);
};

std::optional<ProcInfo> proc_info(pid_t pid) {
    auto stat = read_proc(pid, "stat");
    auto status = read_proc(pid, "status");
    if (!stat || !status) return std::nullopt;
    // "pid (comm) state ppid …": comm may hold blanks and parentheses, so find the last ")".
    auto open = stat->find('(');
    auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcInfo info;
    // For "42 (a) b) S 1" this gives "a) b", leaving state S and parent 1 to be read after the
    // last parenthesis.
    info.comm = stat->substr(open + 1, close - open - 1);
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    rest >> state >> info.ppid;
    if (!rest) return std::nullopt;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream uid(line.substr(4));
            // The line lists several ids; the first is the real one, which is what getuid is
            // compared with.
            uid >> info.uid;
        }
    return info;
}

bool has_marker(pid_t pid) {
    auto environ = read_proc(pid, "environ");
    if (!environ) return false;
    std::string_view rest(*environ);
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        // Whole entries are compared, so "CORVANE_PRO_PTY=10" does not count. The kernel shows the
        // environment the program was started with, so a variable exported later inside a shell is
        // not seen here.
        if (rest.substr(0, nul) == "CORVANE_PRO_PTY=1") return true;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return false;
}

// Leading dashes are dropped, so "-bash" counts as bash; what remains must match a listed name in
// full.
bool is_shell_name(std::string_view comm) {
    while (!comm.empty() && comm.front() == '-') comm.remove_prefix(1);
    for (auto name : kShellNames)
        if (comm == name) return true;
    return false;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (auto* entry = ::readdir(dir)) {
        pid_t pid = 0;
        std::string_view name(entry->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The number must span the whole name: "123" is taken, "self" and "12x" are not.
        if (ec == std::errc() && end == name.data() + name.size() && pid > 0) out.push_back(pid);
    }
    ::closedir(dir);
    return out;
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. One that has
// ended but was not yet collected by its parent still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

size_t reap_orphan_ptys(const ReapOptions& options) {
    // Limits the pass that picks victims; the waiting after the signals comes on top of it.
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    const uid_t me = ::getuid();
    auto pids = all_pids();
    std::set<pid_t> reapers = options.extra_reapers;
    reapers.insert(1);
    for (pid_t pid : pids) {
        auto info = proc_info(pid);
        // The user's service manager adopts the orphans of its services (it is a sub-reaper).
        if (info && info->uid == me && info->comm == "systemd" && pid != 1) reapers.insert(pid);
    }
    std::vector<pid_t> victims;
    for (pid_t pid : pids) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (pid == ::getpid()) continue;
        auto info = proc_info(pid);
        // A parent among the reapers means the shell was adopted or started by one of them; the
        // marker test below tells our shells from the rest. It comes last because it needs another
        // /proc read.
        if (!info || info->uid != me || !reapers.count(info->ppid)) continue;
        if (info->comm.rfind("tmux", 0) == 0 || !is_shell_name(info->comm)) continue;
        if (!has_marker(pid)) continue;
        victims.push_back(pid);
    }
    // Interactive shells ignore SIGTERM; a hang-up is what ends them when their terminal goes.
    for (pid_t pid : victims) ::kill(pid, SIGHUP);
    // Every victim has had its hang-up before the first wait, so later ones use the earlier waits
    // to exit. Each gets up to 5 looks of 50 ms, 250 ms in all, before SIGKILL.
    for (pid_t pid : victims) {
        for (int look = 0; look < 5 && alive(pid); ++look) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
    if (!victims.empty())
        std::fprintf(stderr, "[corvane-pro] reap_orphan_ptys: cleaned %zu orphan shell(s)\n", victims.size());
    return victims.size();
}

int run_tmux_cleanup_cli(std::FILE* out, std::FILE* err) {
    // Without tmux there can be nothing to clean, so this counts as success.
    if (!tmux_available()) {
        std::fputs("corvane --tmux-cleanup: tmux is not on PATH; nothing to do.\n", err);
        return 0;
    }
    auto listed = run_tmux({"list-sessions", "-F", "#{session_name}"});
    if (!listed) {
        std::fprintf(err, "corvane --tmux-cleanup: failed to list tmux sessions: %s\n", listed.error().c_str());
        return 1;
    }
    // Reached when tmux ran but reported an error; having no server is told apart by its message
    // text and answers 0.
    if (!listed->success()) {
        std::string text = to_utf8_lossy(listed->err);
        // "error connecting to …" is what tmux says when no server ever ran (no socket folder).
        if (text.find("no server running") != std::string::npos || text.find("server not found") != std::string::npos ||
            text.find("error connecting to") != std::string::npos) {
            std::fputs("No tmux server running. Nothing to clean.\n", out);
            return 0;
        }
        std::fprintf(err, "corvane --tmux-cleanup: tmux list-sessions failed: %s\n",
                     std::string(trim_blanks(text)).c_str());
        return 1;
    }
    int killed = 0, failed = 0;
    std::string text = to_utf8_lossy(listed->out);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string name(trim_blanks(line));
        // Sessions that aren't ours are passed over without a message and don't count as failures.
        if (!is_corvane_name(name)) continue;
        if (!valid_tmux_session_name(name)) {
            std::fprintf(err, "failed: %s (invalid tmux session name)\n", name.c_str());
            ++failed;
            continue;
        }
        // The "=" asks tmux for an exact name. Without it a target may match by prefix, so "a1"
        // could end "a10" once "a1" is gone.
        auto done = run_tmux({"kill-session", "-t", "=" + name});
        if (!done) {
            std::fprintf(err, "failed: %s (%s)\n", name.c_str(), done.error().c_str());
            ++failed;
        } else if (!done->success()) {
            std::fputs(done->err.c_str(), err);
            std::fprintf(err, "failed: %s (exit %d)\n", name.c_str(), done->exit_code);
            ++failed;
        } else {
            std::fputs(done->out.c_str(), out);
            std::fprintf(out, "killed: %s\n", name.c_str());
            ++killed;
        }
    }
    if (failed > 0) std::fprintf(out, "corvane --tmux-cleanup: killed %d session(s), %d failed\n", killed, failed);
    else std::fprintf(out, "corvane --tmux-cleanup: killed %d session(s)\n", killed);
    std::fflush(out);
    std::fflush(err);
    // One failure is enough for exit code 1: three killed and one failed still gives 1, though the
    // loop went through every session.
    return failed > 0 ? 1 : 0;
}

int run_tmux_cleanup_mode(std::span<const std::string>) { return run_tmux_cleanup_cli(stdout, stderr); }

}  // namespace corvane::terminal
