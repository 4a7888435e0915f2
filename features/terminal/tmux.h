#pragma once
// The system's view of tmux: the lookup, the session list, existence, kills, the workspace panes
// and their idle reaping, and the operations on the tmux session of one terminal. Every tmux
// run has a time-out, never inherits TMUX or TMUX_PANE (an app started inside tmux must not talk
// to the outer server through them), and addresses sessions exactly ("=NAME", and "=NAME:" for
// panes and options), so "…-pane1" never reaches "…-pane10".
#include "core/json_record.h"
#include "core/process.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::terminal {

inline constexpr std::string_view kCorvanePrefix = "corvane-";

// The first executable "tmux" on PATH.
std::optional<std::string> tmux_path();
bool tmux_available();

// Names tmux would read as a pattern ("=…") or a window or pane (":", ".") are refused.
bool valid_tmux_session_name(std::string_view name);
bool is_corvane_name(std::string_view name);

// Runs tmux by its bare name with a time-out; stdin from /dev/null, both streams captured.
// Fails with the system's text when tmux could not be started.
Result<ProcessOutput> run_tmux(std::vector<std::string> args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The same for any outside program (ps, lsof, which, brew).
Result<ProcessOutput> run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout);

// The environment changes every tmux run gets (TMUX and TMUX_PANE removed).
std::vector<std::pair<std::string, std::optional<std::string>>> tmux_env();

struct TmuxSessionInfo {
    std::string name;
    bool is_corvane = false;
    int64_t last_activity = 0;
    bool attached = true;
    uint32_t windows = 1;
    bool operator==(const TmuxSessionInfo&) const = default;
};

// One "name|activity|attached|windows" line per session; lines with fewer than three fields
// are skipped.
std::vector<TmuxSessionInfo> parse_session_list(std::string_view text);

std::vector<TmuxSessionInfo> tmux_list_sessions_blocking();
bool tmux_session_exists_blocking(const std::string& name);
Result<void> tmux_kill_session_blocking(const std::string& name);
uint64_t tmux_kill_all_corvane_blocking();

// Homebrew: the fixed locations first (a parameter, so tests need not write into system
// folders), then "brew" when `which brew` succeeds.
std::vector<std::string> default_brew_locations();
Result<std::string> brew_install_blocking(const std::string& formula, const std::vector<std::string>& locations,
                                          std::string_view failure_prefix);
Result<std::string> tmux_install_blocking(const std::vector<std::string>& locations = default_brew_locations());

// --- workspace panes ----------------------------------------------------------------------------

struct WorkspacePaneInfo {
    std::string session;
    std::string sha8;
    uint32_t tab_idx = 0;
    uint32_t pane_idx = 0;
    std::string cwd;
    std::string cmd;
    int64_t last_activity = 0;
    bool is_current = false;
    std::optional<uint64_t> pty_sid;
    std::optional<std::string> workspace_path;
};

std::optional<std::string> extract_session_sha8(std::string_view name);
// Both 0 when either marker is missing or either number does not convert.
std::pair<uint32_t, uint32_t> parse_pane_indices(std::string_view name);
// Current-workspace sessions by tab then pane, then the others by activity, newest first.
void sort_workspace_panes(std::vector<WorkspacePaneInfo>& panes);

std::vector<WorkspacePaneInfo> tmux_workspace_panes_blocking(const std::string& workspace_path);
// Kills the workspace's sessions no live terminal of this process is attached to; with a
// threshold, only those idle at least that long and not attached to any client elsewhere.
Result<std::vector<std::string>> tmux_kill_orphans(const std::string& workspace_path,
                                                    std::optional<uint64_t> idle_min_hours);

// --- the tmux session of one terminal -------------------------------------------------------------

std::optional<uint64_t> tmux_find_pty_sid(std::string_view name);
Result<void> tmux_rename_pty_session_blocking(uint64_t sid, const std::string& new_name);
Result<bool> tmux_set_pty_mouse_blocking(uint64_t sid, bool on);
Result<bool> tmux_search_jump(uint64_t sid, const std::string& query, bool forward, bool next);
Result<bool> tmux_scroll_lines_blocking(uint64_t sid, int32_t lines);
Result<std::optional<std::string>> tmux_capture_scrollback_blocking(uint64_t sid);

// The copy-mode command for a search.
std::string_view search_command(bool forward, bool next);

}  // namespace corvane::terminal

namespace corvane {
template <>
struct Record<terminal::TmuxSessionInfo> {
    using T = terminal::TmuxSessionInfo;
    static constexpr std::string_view name = "TmuxSessionInfo";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, required),
        field("is_corvane", &T::is_corvane, required),
        field("last_activity", &T::last_activity, required),
        field("attached", &T::attached, required),
        field("windows", &T::windows, required),
    };
};
}  // namespace corvane

namespace corvane {
template <>
struct Record<terminal::WorkspacePaneInfo> {
    using T = terminal::WorkspacePaneInfo;
    static constexpr std::string_view name = "WorkspacePaneInfo";
    static constexpr auto fields = std::tuple{
        field("session", &T::session, required),
        field("sha8", &T::sha8, required),
        field("tab_idx", &T::tab_idx, required),
        field("pane_idx", &T::pane_idx, required),
        field("cwd", &T::cwd, required),
        field("cmd", &T::cmd, required),
        field("last_activity", &T::last_activity, required),
        field("is_current", &T::is_current, required),
        field("pty_sid", &T::pty_sid, null_if_absent),
        field("workspace_path", &T::workspace_path, null_if_absent),
    };
};
}  // namespace corvane
