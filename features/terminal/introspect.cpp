#include "features/terminal/introspect.h"

#include "core/text.h"
#include "features/terminal/terminal.h"
#include "features/terminal/tmux.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace corvane::terminal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgentNames[] = {"claude", "codex", "gemini", "ollama",
                                            "aider",  "mistral", "claude-code", "claude_code"};
constexpr std::string_view kCodingAgents[] = {"aider", "codex", "ollama", "gemini",
                                              "claude", "claude-code", "claude_code"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string strip_suffixes(std::string word) {
    auto drop = [&](std::string_view suffix, size_t longer_than) {
        if (word.size() > longer_than && word.ends_with(suffix)) {
            word.resize(word.size() - suffix.size());
            return true;
        }
        return false;
    };
    if (!drop(".js", 2)) {
        if (!drop(".exe", 3))
            if (!drop(".cjs", 3)) drop(".mjs", 3);
    }
    return word;
}

std::string process_name(std::string_view args) {
    std::string lower = ascii_lower(args);
    std::string word;
    auto check = [&]() -> std::optional<std::string> {
        if (word.empty()) return std::nullopt;
        std::string stripped = strip_suffixes(word);
        word.clear();
        for (auto agent : kAgentNames)
            if (stripped == agent) return stripped;
        return std::nullopt;
    };
    for (char c : lower) {
        if (is_space(c) || c == '/' || c == '\\') {
            if (auto hit = check()) return *hit;
        } else {
            word.push_back(c);
        }
    }
    if (auto hit = check()) return *hit;

    auto words = split_blanks(args);
    std::string_view first = words.empty() ? std::string_view() : words.front();
    while (!first.empty() && first.front() == '-') first.remove_prefix(1);
    if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
    while (!first.empty() && first.back() == ':') first.remove_suffix(1);
    return std::string(first);
}

// The name of the shell a session would start, so a tab where only it runs is named after it.
std::string shell_name() {
    std::string shell = choose_shell();
    std::string_view s(shell);
    if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
    return std::string(s);
}

struct PsCache {
    std::mutex mutex;
    std::optional<std::pair<std::string, Clock::time_point>> listing;
};

PsCache& ps_cache() {
    static PsCache* cache = new PsCache;
    return *cache;
}

// One listing shared by every request for four seconds; the lock is held while ps runs, so
// concurrent requests wait for the same listing.
std::optional<std::string> args_listing() {
    auto& cache = ps_cache();
    std::lock_guard lock(cache.mutex);
    auto now = Clock::now();
    if (cache.listing && now - cache.listing->second < std::chrono::seconds(4)) return cache.listing->first;
    auto done = run_tool({"ps", "-A", "-o", "pid=,ppid=,args="}, std::chrono::seconds(10));
    if (!done) return std::nullopt;
    cache.listing = std::pair(to_utf8_lossy(done->out), now);
    return cache.listing->first;
}

struct LsofCache {
    std::mutex mutex;
    std::string text;
    std::optional<Clock::time_point> taken;
    std::optional<Clock::time_point> retry_after;
};

LsofCache& lsof_cache() {
    static LsofCache* cache = new LsofCache;
    return *cache;
}

std::optional<std::string> cwd_via_lsof(uint32_t pid) {
    // The kernel knows it without a child process.
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (!ec) {
        std::string path = link.string();
        if (!path.empty() && path.front() == '/' && is_valid_utf8(path)) return to_nfc(path);
    }
    auto& cache = lsof_cache();
    std::unique_lock lock(cache.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto now = Clock::now();
    std::string listing;
    if (!cache.text.empty() && cache.taken && now - *cache.taken < std::chrono::seconds(4)) {
        listing = cache.text;
    } else if (cache.retry_after && now < *cache.retry_after) {
        return std::nullopt;
    } else {
        auto done = run_tool({"lsof", "-d", "cwd", "-Fn", "-n", "-w"}, std::chrono::seconds(2));
        if (!done || done->timed_out) {
            cache.text.clear();
            cache.taken = now;
            cache.retry_after = now + std::chrono::seconds(300);
            return std::nullopt;
        }
        cache.text = to_utf8_lossy(done->out);
        cache.taken = now;
        cache.retry_after.reset();
        listing = cache.text;
    }
    lock.unlock();
    return cwd_from_lsof_listing(listing, pid);
}

}  // namespace

ProcessTree tree_from_args_listing(std::string_view listing) {
    ProcessTree tree;
    std::string text = to_utf8_lossy(listing);
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto pieces = split_blanks(line);
        if (pieces.size() < 3) continue;
        auto pid = parse_u32(pieces[0]);
        auto ppid = parse_u32(pieces[1]);
        if (!pid || !ppid) continue;
        std::string args;
        for (size_t i = 2; i < pieces.size(); ++i) {
            if (i > 2) args.push_back(' ');
            args.append(pieces[i]);
        }
        tree[*ppid].push_back({*pid, process_name(args)});
    }
    return tree;
}

std::string foreground_name(const ProcessTree& tree, uint32_t shell_pid, std::string_view shell) {
    std::optional<std::string> agent, last;
    std::vector<uint32_t> stack{shell_pid};
    size_t guard = 0;
    while (!stack.empty() && ++guard < 100'000) {
        uint32_t id = stack.back();
        stack.pop_back();
        auto it = tree.find(id);
        if (it == tree.end()) continue;
        for (const auto& child : it->second) {
            if (!iequals(child.name, shell)) {
                if (!agent && std::any_of(std::begin(kCodingAgents), std::end(kCodingAgents),
                                          [&](std::string_view a) { return iequals(child.name, a); }))
                    agent = child.name;
                last = child.name;
            }
            stack.push_back(child.pid);
        }
    }
    if (agent) return *agent;
    if (last) return *last;
    return std::string(shell);
}

std::optional<std::string> cwd_from_lsof_listing(std::string_view listing, uint32_t pid) {
    bool wanted = false;
    while (!listing.empty()) {
        auto nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.front() == 'p') {
            wanted = parse_u32(trim_blanks(line.substr(1))) == pid;
        } else if (wanted && line.size() > 1 && line[0] == 'n' && line[1] == '/') {
            return to_nfc(line.substr(1));
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> resolve_shell_pid_for(uint64_t session_id) {
    auto view = session_view(session_id);
    if (!view) return std::nullopt;
    if (view->tmux_session && valid_tmux_session_name(*view->tmux_session)) {
        auto done = run_tmux({"list-panes", "-t", "=" + *view->tmux_session + ":", "-F", "#{pane_pid}"});
        if (done && done->success()) {
            std::string out = to_utf8_lossy(done->out);
            std::string_view first(out);
            first = first.substr(0, first.find('\n'));
            if (auto pid = parse_u32(trim_blanks(first))) return pid;
        }
    }
    return view->pid;
}

std::optional<std::string> terminal_foreground_process(uint64_t session_id) {
    auto pid = resolve_shell_pid_for(session_id);
    if (!pid) return std::nullopt;
    auto listing = args_listing();
    if (!listing) return std::nullopt;
    return foreground_name(tree_from_args_listing(*listing), *pid, shell_name());
}

std::optional<std::string> terminal_cwd_for(uint64_t session_id) {
    auto pid = resolve_shell_pid_for(session_id);
    if (!pid) return std::nullopt;
    return cwd_via_lsof(*pid);
}

std::vector<ActivePtyProcess> terminal_active_processes_for_window(const std::string& window_label) {
    std::vector<std::pair<uint64_t, uint32_t>> roots;
    std::vector<std::pair<uint64_t, std::string>> tmux_names;
    for (const auto& view : session_views()) {
        if (view.window_label != window_label) continue;
        if (view.pid) roots.emplace_back(view.id, *view.pid);
        if (view.tmux_session && !view.tmux_session->empty()) tmux_names.emplace_back(view.id, *view.tmux_session);
    }
    if (roots.empty() && tmux_names.empty()) return {};
    if (!tmux_names.empty() && tmux_available()) {
        for (const auto& [id, name] : tmux_names) {
            if (!valid_tmux_session_name(name)) continue;
            auto done = run_tmux({"list-panes", "-t", "=" + name + ":", "-F", "#{pane_pid}"});
            if (!done || !done->success()) continue;
            std::string out = to_utf8_lossy(done->out);
            for (auto piece : split_blanks(out))
                if (auto pid = parse_u32(piece)) roots.emplace_back(id, *pid);
        }
    }
    auto done = run_tool({"ps", "-A", "-o", "pid,ppid,comm"}, std::chrono::seconds(10));
    if (!done) return {};
    std::map<uint32_t, std::vector<ProcessNode>> tree;
    std::string text = to_utf8_lossy(done->out);
    std::string_view rest(text);
    bool header = true;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (std::exchange(header, false)) continue;
        auto pieces = split_blanks(line);
        if (pieces.size() < 3) continue;
        auto pid = parse_u32(pieces[0]);
        auto ppid = parse_u32(pieces[1]);
        if (!pid || !ppid) continue;
        std::string command;
        for (size_t i = 2; i < pieces.size(); ++i) {
            if (i > 2) command.push_back(' ');
            command.append(pieces[i]);
        }
        std::string_view name(command);
        if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        while (!name.empty() && name.back() == ':') name.remove_suffix(1);
        while (!name.empty() && name.front() == '-') name.remove_prefix(1);
        if (name.empty()) continue;
        tree[*ppid].push_back({*pid, std::string(name)});
    }
    std::vector<ActivePtyProcess> out;
    for (const auto& [sid, root] : roots) {
        std::vector<uint32_t> stack{root};
        size_t guard = 0;
        while (!stack.empty() && ++guard < 100'000) {
            uint32_t id = stack.back();
            stack.pop_back();
            auto it = tree.find(id);
            if (it == tree.end()) continue;
            for (const auto& child : it->second) {
                out.push_back({sid, child.pid, child.name});
                stack.push_back(child.pid);
            }
        }
    }
    return out;
}

}  // namespace corvane::terminal
