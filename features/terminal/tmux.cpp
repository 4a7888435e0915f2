// tmux as a whole: lookup, list, existence, kills and installation.
#include "features/terminal/tmux.h"

#include "core/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace corvane::terminal {

namespace fs = std::filesystem;

namespace {

// "spawn tmux: No such file or directory" → the system's part.
std::string spawn_reason(const std::string& error) {
    auto colon = error.find(": ");
    return colon == std::string::npos ? error : error.substr(colon + 2);
}

template <class T>
std::optional<T> parse_number(std::string_view text, bool allow_minus) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    else if (!allow_minus && !text.empty() && text.front() == '-') return std::nullopt;
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string trimmed(std::string_view text) { return std::string(trim_blanks(text)); }

}  // namespace

std::optional<std::string> tmux_path() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/tmux";
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return is_valid_utf8(candidate) ? std::optional(candidate) : std::nullopt;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool tmux_available() { return tmux_path().has_value(); }

bool valid_tmux_session_name(std::string_view name) {
    return !name.empty() && name.front() != '=' && name.find(':') == std::string_view::npos &&
           name.find('.') == std::string_view::npos;
}

bool is_corvane_name(std::string_view name) { return name.starts_with(kCorvanePrefix); }

std::vector<std::pair<std::string, std::optional<std::string>>> tmux_env() {
    return {{"TMUX", std::nullopt}, {"TMUX_PANE", std::nullopt}};
}

Result<ProcessOutput> run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = timeout;
    options.env = tmux_env();
    auto done = run_process(options);
    if (!done) return fail("{}", spawn_reason(done.error()));
    if (done->timed_out && done->err.empty()) done->err = "timed out";
    return done;
}

Result<ProcessOutput> run_tmux(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    args.insert(args.begin(), "tmux");
    return run_tool(std::move(args), timeout);
}

std::vector<TmuxSessionInfo> parse_session_list(std::string_view text) {
    std::vector<TmuxSessionInfo> out;
    std::string decoded = to_utf8_lossy(text);
    std::string_view rest(decoded);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> fields;
        std::string_view cursor = line;
        while (fields.size() < 3) {
            auto bar = cursor.find('|');
            if (bar == std::string_view::npos) break;
            fields.push_back(cursor.substr(0, bar));
            cursor.remove_prefix(bar + 1);
        }
        fields.push_back(cursor);
        if (fields.size() < 3) continue;
        TmuxSessionInfo info;
        info.name = std::string(fields[0]);
        info.is_corvane = is_corvane_name(info.name);
        info.last_activity = parse_number<int64_t>(fields[1], true).value_or(0);
        info.attached = fields[2] != "0";
        info.windows = fields.size() > 3 ? parse_number<uint32_t>(fields[3], false).value_or(1) : 1;
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<TmuxSessionInfo> tmux_list_sessions_blocking() {
    if (!tmux_available()) return {};
    auto done = run_tmux(
        {"list-sessions", "-F", "#{session_name}|#{session_activity}|#{session_attached}|#{session_windows}"});
    if (!done || !done->success()) return {};
    return parse_session_list(done->out);
}

bool tmux_session_exists_blocking(const std::string& name) {
    if (!valid_tmux_session_name(name) || !tmux_available()) return false;
    auto done = run_tmux({"has-session", "-t", "=" + name});
    return done && done->success();
}

Result<void> tmux_kill_session_blocking(const std::string& name) {
    if (name.empty()) return fail("name required");
    if (!tmux_available()) return fail("tmux not installed");
    if (!valid_tmux_session_name(name)) return fail("invalid tmux session name: {}", name);
    auto done = run_tmux({"kill-session", "-t", "=" + name});
    if (!done) return fail("tmux spawn failed: {}", done.error());
    if (!done->success()) return fail("tmux kill-session: {}", trimmed(to_utf8_lossy(done->err)));
    return ok();
}

uint64_t tmux_kill_all_corvane_blocking() {
    uint64_t killed = 0;
    for (const auto& session : tmux_list_sessions_blocking())
        if (session.is_corvane && tmux_kill_session_blocking(session.name)) ++killed;
    return killed;
}

std::vector<std::string> default_brew_locations() {
    // Linuxbrew's fixed prefix joins the two macOS ones.
    return {"/opt/homebrew/bin/brew", "/usr/local/bin/brew", "/home/linuxbrew/.linuxbrew/bin/brew"};
}

Result<std::string> brew_install_blocking(const std::string& formula, const std::vector<std::string>& locations,
                                          std::string_view failure_prefix) {
    std::string brew;
    for (const auto& candidate : locations) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            brew = candidate;
            break;
        }
    }
    if (brew.empty()) {
        auto which = run_tool({"which", "brew"}, std::chrono::seconds(10));
        if (!which || !which->success()) return fail("Homebrew not found. Install from https://brew.sh first.");
        brew = "brew";
    }
    // Installing can take minutes; the limit only stops a run that hangs for good.
    auto done = run_tool({brew, "install", formula}, std::chrono::minutes(30));
    if (!done) return fail("brew spawn failed: {}", done.error());
    std::string out = to_utf8_lossy(done->out), err = to_utf8_lossy(done->err);
    if (!done->success()) return fail("{}", trimmed(fmt::format("{}: {}\n{}", failure_prefix, out, err)));
    return trimmed(fmt::format("{}\n{}", out, err));
}

Result<std::string> tmux_install_blocking(const std::vector<std::string>& locations) {
    return brew_install_blocking("tmux", locations, "brew install tmux failed");
}

}  // namespace corvane::terminal
