// The tmux sessions of workspaces (named "corvane-{sha8}-tab{t}-pane{p}"), their idle reaping, and
// the tmux operations on the session of one terminal.
#include "features/terminal/terminal.h"
#include "features/terminal/tmux.h"

#include "core/text.h"
#include "features/recent_workspaces/recent_workspaces.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <set>

namespace corvane::terminal {

namespace {

std::optional<uint32_t> pane_parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int64_t parse_activity(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

std::pair<std::string_view, std::string_view> split_first_bar(std::string_view line) {
    auto bar = line.find('|');
    if (bar == std::string_view::npos) return {line, {}};
    return {line.substr(0, bar), line.substr(bar + 1)};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The registry's tmux names, copied under its lock and used after it.
std::map<std::string, uint64_t> live_tmux_names() {
    std::map<std::string, uint64_t> names;
    for (const auto& view : session_views())
        if (view.tmux_session) names[*view.tmux_session] = view.id;
    return names;
}

// The registry step shared by the operations addressed by a terminal id: the session must be
// known; its tmux name is absent for a session that runs its shell directly.
Result<std::optional<std::string>> tmux_name_of(uint64_t sid) {
    auto view = session_view(sid);
    if (!view) return fail("sid {} not found", sid);
    return view->tmux_session;
}

std::string pane_trimmed(std::string_view text) { return std::string(trim_blanks(text)); }

}  // namespace

std::optional<std::string> extract_session_sha8(std::string_view name) {
    if (!name.starts_with(kCorvanePrefix)) return std::nullopt;
    std::string_view rest = name.substr(kCorvanePrefix.size());
    auto dash = rest.find('-');
    if (dash != 8) return std::nullopt;
    for (char c : rest.substr(0, 8))
        if (!is_hex(c)) return std::nullopt;
    return std::string(rest.substr(0, 8));
}

std::pair<uint32_t, uint32_t> parse_pane_indices(std::string_view name) {
    auto tab = name.find("-tab");
    if (tab == std::string_view::npos) return {0, 0};
    std::string_view rest = name.substr(tab + 4);
    auto pane = rest.find("-pane");
    if (pane == std::string_view::npos) return {0, 0};
    auto t = pane_parse_u32(rest.substr(0, pane));
    auto p = pane_parse_u32(rest.substr(pane + 5));
    if (!t || !p) return {0, 0};
    return {*t, *p};
}

void sort_workspace_panes(std::vector<WorkspacePaneInfo>& panes) {
    std::stable_sort(panes.begin(), panes.end(), [](const WorkspacePaneInfo& a, const WorkspacePaneInfo& b) {
        if (a.is_current != b.is_current) return a.is_current;
        if (a.is_current) return std::pair(a.tab_idx, a.pane_idx) < std::pair(b.tab_idx, b.pane_idx);
        return a.last_activity > b.last_activity;
    });
}

std::vector<WorkspacePaneInfo> tmux_workspace_panes_blocking(const std::string& workspace_path) {
    if (!tmux_available()) return {};
    const std::string current = workspace_sha8(workspace_path);
    std::map<std::string, std::string> known;
    for (const auto& entry : recent_workspaces::recent_workspaces_read())
        if (!entry.path.empty()) known[workspace_sha8(entry.path)] = entry.path;
    known.emplace(current, workspace_path);

    auto listed = run_tmux({"list-sessions", "-F", "#{session_name}|#{session_activity}"});
    if (!listed || !listed->success()) return {};
    auto live = live_tmux_names();

    std::vector<WorkspacePaneInfo> panes;
    std::string text = to_utf8_lossy(listed->out);
    for (auto line : lines_of(text)) {
        auto [name, activity] = split_first_bar(line);
        auto sha8 = extract_session_sha8(name);
        if (!sha8) continue;
        WorkspacePaneInfo info;
        info.session = std::string(name);
        info.sha8 = *sha8;
        info.last_activity = parse_activity(activity);
        std::tie(info.tab_idx, info.pane_idx) = parse_pane_indices(name);
        if (valid_tmux_session_name(info.session)) {
            auto pane = run_tmux({"list-panes", "-t", "=" + info.session + ":", "-F",
                                  "#{pane_current_path}|#{pane_current_command}"});
            if (pane && pane->success()) {
                std::string first = to_utf8_lossy(pane->out);
                auto lines = lines_of(first);
                if (!lines.empty()) {
                    auto [cwd, cmd] = split_first_bar(lines.front());
                    info.cwd = std::string(cwd);
                    info.cmd = std::string(cmd);
                }
            }
        }
        info.is_current = info.sha8 == current;
        if (auto it = live.find(info.session); it != live.end()) info.pty_sid = it->second;
        if (auto it = known.find(info.sha8); it != known.end()) info.workspace_path = it->second;
        panes.push_back(std::move(info));
    }
    sort_workspace_panes(panes);
    return panes;
}

Result<std::vector<std::string>> tmux_kill_orphans(const std::string& workspace_path,
                                                    std::optional<uint64_t> idle_min_hours) {
    if (!tmux_available()) return std::vector<std::string>{};
    const std::string current = workspace_sha8(workspace_path);
    auto live = live_tmux_names();
    auto listed = run_tmux({"list-sessions", "-F", "#{session_name}|#{session_activity}|#{session_attached}"});
    if (!listed) return fail("tmux list-sessions spawn: {}", listed.error());
    if (!listed->success()) return std::vector<std::string>{};

    const int64_t now = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count());
    int64_t threshold = 0;
    if (idle_min_hours) {
        threshold = *idle_min_hours > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 3600)
                        ? std::numeric_limits<int64_t>::max()
                        : static_cast<int64_t>(*idle_min_hours) * 3600;
    }

    std::vector<std::string> killed;
    std::string text = to_utf8_lossy(listed->out);
    for (auto line : lines_of(text)) {
        auto [name, rest] = split_first_bar(line);
        auto [activity_text, attached_text] = split_first_bar(rest);
        auto sha8 = extract_session_sha8(name);
        if (!sha8 || *sha8 != current || live.count(std::string(name))) continue;
        if (!valid_tmux_session_name(name)) continue;
        if (idle_min_hours) {
            // The automatic reaping never ends a session someone is using from another client.
            if (!attached_text.empty() && attached_text != "0") continue;
            int64_t activity = parse_activity(activity_text);
            int64_t idle;
            if (__builtin_sub_overflow(now, activity, &idle))
                idle = activity > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
            if (idle < threshold) continue;
        }
        auto done = run_tmux({"kill-session", "-t", "=" + std::string(name)});
        if (done && done->success()) killed.emplace_back(name);
    }
    return killed;
}

std::optional<uint64_t> tmux_find_pty_sid(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (const auto& view : session_views())
        if (view.tmux_session && *view.tmux_session == name) return view.id;
    return std::nullopt;
}

std::string_view search_command(bool forward, bool next) {
    if (next) return forward ? "search-again" : "search-reverse";
    return forward ? "search-forward" : "search-backward";
}

Result<void> tmux_rename_pty_session_blocking(uint64_t sid, const std::string& new_name) {
    if (!tmux_available()) return fail("tmux not installed");
    auto name = TRY(tmux_name_of(sid));
    if (!name) return fail("session not wrapped in tmux");
    if (new_name == *name) return ok();
    if (new_name.empty() || new_name.front() == '=') return fail("invalid tmux session name: {}", new_name);
    auto done = run_tmux({"rename-session", "-t", "=" + *name, "--", new_name});
    if (!done) return fail("tmux spawn failed: {}", done.error());
    if (!done->success()) return fail("tmux rename-session: {}", pane_trimmed(to_utf8_lossy(done->err)));
    // tmux may have changed the name ("a.b:c" becomes "a_b_c"); store what it really is.
    std::string actual = new_name;
    std::string sanitized = new_name;
    for (char& c : sanitized)
        if (c == '.' || c == ':') c = '_';
    for (const auto& candidate : {new_name, sanitized}) {
        if (!valid_tmux_session_name(candidate)) continue;
        auto found = run_tmux({"display-message", "-p", "-t", "=" + candidate + ":", "#{session_name}"});
        if (found && found->success()) {
            std::string reported = pane_trimmed(to_utf8_lossy(found->out));
            if (!reported.empty()) {
                actual = reported;
                break;
            }
        }
    }
    set_session_tmux_name(sid, actual);
    return ok();
}

Result<bool> tmux_set_pty_mouse_blocking(uint64_t sid, bool on) {
    if (!tmux_available()) return fail("tmux not installed");
    auto name = TRY(tmux_name_of(sid));
    if (!name || !valid_tmux_session_name(*name)) return false;
    auto mode = run_tmux({"display-message", "-p", "-t", "=" + *name + ":", "#{pane_in_mode}"});
    if (mode && is_valid_utf8(mode->out) && pane_trimmed(mode->out) == "1") return false;
    auto done = run_tmux({"set-option", "-t", "=" + *name + ":", "mouse", on ? "on" : "off"});
    if (!done) return fail("tmux spawn failed: {}", done.error());
    if (!done->success()) return fail("tmux set-option mouse: {}", pane_trimmed(to_utf8_lossy(done->err)));
    return true;
}

Result<bool> tmux_search_jump(uint64_t sid, const std::string& query, bool forward, bool next) {
    if (!tmux_available()) return false;
    auto name = TRY(tmux_name_of(sid));
    if (!name || !valid_tmux_session_name(*name)) return false;
    if (query.empty()) return false;
    const std::string target = "=" + *name + ":";
    (void)run_tmux({"copy-mode", "-t", target});
    std::string command(search_command(forward, next));
    auto done = run_tmux({"send-keys", "-t", target, "-X", command, query});
    if (!done) return fail("tmux send-keys spawn failed: {}", done.error());
    if (done->success()) return true;
    return fail("send-keys -X {} failed: {}", command, to_utf8_lossy(done->err));
}

Result<bool> tmux_scroll_lines_blocking(uint64_t sid, int32_t lines) {
    if (!tmux_available()) return false;
    auto name = TRY(tmux_name_of(sid));
    if (!name || !valid_tmux_session_name(*name)) return false;
    if (lines == 0) return true;
    int64_t steps = std::min<int64_t>(20, lines < 0 ? -static_cast<int64_t>(lines) : lines);
    const char* command = lines > 0 ? "scroll-down" : "scroll-up";
    for (int64_t i = 0; i < steps; ++i) (void)run_tmux({"send-keys", "-t", "=" + *name + ":", "-X", command});
    return true;
}

Result<std::optional<std::string>> tmux_capture_scrollback_blocking(uint64_t sid) {
    if (!tmux_available()) return std::optional<std::string>();
    auto name = TRY(tmux_name_of(sid));
    if (!name || !valid_tmux_session_name(*name)) return std::optional<std::string>();
    auto done = run_tmux({"capture-pane", "-t", "=" + *name + ":", "-p", "-S", "-", "-E", "-"});
    if (!done) return fail("tmux capture-pane spawn failed: {}", done.error());
    if (!done->success()) return fail("capture-pane failed: {}", to_utf8_lossy(done->err));
    return std::optional<std::string>(to_utf8_lossy(done->out));
}

}  // namespace corvane::terminal
