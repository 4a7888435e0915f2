#pragma once
// The agent bridge's shared state: what the front-end reported per window, the application handle
// once the shell is up, the mailbox of replies the front-end sends back for requests forwarded to
// it, and the guard of this process's port file.
#include "core/json.h"
#include "core/result.h"
#include "features/bridge/records.h"
#include "platform/app_handle.h"
#include "platform/commands/command_table.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::bridge {

// A per-window map behind a lock of its own; nobody holds two of these locks at once, and readers
// get copies.
template <class V>
class WindowMap {
public:
    void set(const std::string& label, V value) {
        std::lock_guard lock(mutex_);
        values_[label] = std::move(value);
    }
    // Stores a value, or removes the entry when there is none.
    void put(const std::string& label, std::optional<V> value) {
        std::lock_guard lock(mutex_);
        if (value) values_[label] = std::move(*value);
        else values_.erase(label);
    }
    std::optional<V> get(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(label);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    // The entry of the request's target window; nothing without a target.
    std::optional<V> lookup(const std::optional<std::string>& label) const {
        if (!label) return std::nullopt;
        return get(*label);
    }
    void erase(const std::string& label) {
        std::lock_guard lock(mutex_);
        values_.erase(label);
    }
    std::map<std::string, V> copy() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, V> values_;
};

// Front-end answers to forwarded requests, by request id. A reply nobody is waiting for is kept
// only briefly (a request may look for a reply that arrived before it started waiting), and a reply
// for a request that already gave up is dropped, so the mailbox cannot grow without bound.
class RpcReplies {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto unclaimed_lifetime = std::chrono::minutes(2);
    static constexpr std::size_t max_unclaimed = 1024;

    void put(const std::string& request_id, json value);
    // Takes the reply for `request_id`, waiting up to `timeout` for it to arrive. A reply that
    // arrives after the wait ended is dropped.
    std::optional<json> take(const std::string& request_id, std::chrono::milliseconds timeout);
    std::size_t size() const;

private:
    void prune(Clock::time_point now);

    struct Entry {
        json value;
        Clock::time_point stored;
    };
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, Entry> replies_;
    std::map<std::string, Clock::time_point> abandoned_;  // ids whose wait ended unanswered
};

// Owns this process's per-process port file; deletes it when dropped.
class PortFileGuard {
public:
    explicit PortFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    PortFileGuard(const PortFileGuard&) = delete;
    PortFileGuard& operator=(const PortFileGuard&) = delete;
    ~PortFileGuard();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct BridgeState {
    WindowMap<std::string> launch_cwd;      // where the process started; seeded for "main" only
    WindowMap<std::string> workspace_root;  // the folder open in the window
    WindowMap<std::string> active_file;
    WindowMap<std::string> selection_text;
    WindowMap<std::string> selection_html;
    WindowMap<ElementSnapshot> selected_element;
    WindowMap<std::string> region_png;  // base64 PNG of the last captured region
    WindowMap<std::vector<RegionMeta>> regions;
    WindowMap<ScopeFlags> scope;
    WindowMap<VideoState> video;
    WindowMap<VideoThumb> video_thumb;
    WindowMap<PanePair> pane_pair;
    WindowMap<std::vector<std::string>> sidebar_selection;
    WindowMap<std::chrono::steady_clock::time_point> touched;  // last front-end push per window
    WindowMap<std::vector<LiveCue>> live_cues;  // keyed by video path, not by window

    RpcReplies replies;

    ~BridgeState();

    // First writer wins: the setup step stores the handle once the shell exists.
    bool set_app(AppHandle handle);
    std::optional<AppHandle> app() const;

    // Replaces the port-file guard (the old one deletes its file).
    void set_port_guard(std::unique_ptr<PortFileGuard> guard);

    // The folder the bridge works in for a window: its workspace root, else its launch directory.
    std::optional<std::string> workspace_for(const std::string& label) const;

    // Drops everything kept for a closed window; state not kept per window stays.
    void forget_window(const std::string& label);

private:
    mutable std::mutex app_mutex_;
    std::optional<AppHandle> app_;
    std::mutex guard_mutex_;
    std::unique_ptr<PortFileGuard> port_guard_;
};

// Whether the app has a window with this label (pushes from other labels are dropped).
bool has_window(const BridgeState& state, const std::string& label);

// Store-or-clear for one window, then the touch; nothing at all before the app handle is set or
// when the window does not exist.
template <class V>
void set_per_window(BridgeState& state, WindowMap<V>& map, const std::string& label, std::optional<V> value) {
    if (!has_window(state, label)) return;
    map.put(label, std::move(value));
    state.touched.set(label, std::chrono::steady_clock::now());
}

void bump_touch(BridgeState& state, const std::string& label);

// The window a request is meant for: the focused window, else the one that pushed last.
std::optional<std::string> resolve_target_label(const BridgeState& state);
// The target window's workspace root, else its launch directory.
std::optional<std::string> effective_workspace_root(const BridgeState& state);

Result<void> set_rpc_response(BridgeState& state, const std::string& request_id, json value);

// The workspace root last recorded in "~/.corvane/last-workspace", trimmed, when it names an
// existing folder.
std::optional<std::string> read_last_workspace();

// The mcp_bridge_* setters, mcp_bridge_get_scope, set_rpc_response and mcp_bridge_port.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::bridge
