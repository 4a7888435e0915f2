#pragma once
// The agent bridge's shared state as the rest of the app sees it: what the front-end reported per
// window, the application handle once the shell is up, and the mailbox of replies the front-end
// sends back for requests forwarded to it.
#include "core/json.h"
#include "core/result.h"
#include "platform/app_handle.h"
#include "platform/commands/command_table.h"

#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::bridge {

// A per-window map behind a lock of its own; nobody holds two of these locks at once.
template <class V>
class WindowMap {
public:
    void set(const std::string& label, V value) {
        std::lock_guard lock(mutex_);
        values_[label] = std::move(value);
    }
    std::optional<V> get(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(label);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void erase(const std::string& label) {
        std::lock_guard lock(mutex_);
        values_.erase(label);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, V> values_;
};

class RpcReplies {
public:
    void put(const std::string& request_id, json value);
    // Takes the reply for `request_id`, waiting up to `timeout` for it to arrive.
    std::optional<json> take(const std::string& request_id, std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, json> replies_;
};

struct BridgeState {
    WindowMap<std::string> start_dirs;       // where the window's process started, the last fallback
    WindowMap<std::string> workspace_roots;  // set by the front-end for each window

    RpcReplies replies;

    // First writer wins: the setup step stores the handle once the shell exists.
    bool set_app(AppHandle handle);
    std::optional<AppHandle> app() const;

    // The folder the bridge works in for a window: its workspace root, else its start directory.
    std::optional<std::string> workspace_for(const std::string& label) const;

    // Drops everything kept for a closed window; state not kept per window stays.
    void forget_window(const std::string& label);

private:
    mutable std::mutex app_mutex_;
    std::optional<AppHandle> app_;
};

Result<void> set_rpc_response(BridgeState& state, const std::string& request_id, json value);

// The workspace root last recorded in "~/.corvane/last-workspace", trimmed, when it names an
// existing folder.
std::optional<std::string> read_last_workspace();

void register_commands(commands::CommandTable& table);

}  // namespace corvane::bridge
