#pragma once
// The shell's managed state: which window holds which workspace and the tabs each window
// reports. Each map has a lock of its own, and no operation holds two of them. (The local file
// servers and directory watchers keep their own managed state in their features.)
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app {

struct OpenTabRef {
    std::string id;
    std::string title;
    bool modified = false;
    bool active = false;
    bool operator==(const OpenTabRef&) const = default;
};

struct AppState {
    std::mutex claims_mutex;
    std::map<std::string, std::string> claims;  // normalized workspace path → window label

    std::mutex open_tabs_mutex;
    std::map<std::string, std::vector<OpenTabRef>> open_tabs;  // window label → its tabs

    // Keeps stacked main windows together when the app is hidden and shown again or a window
    // is minimized.
    std::atomic<bool> auto_stack{false};

    // Forgets the window's claims and tabs, one lock at a time.
    void forget_window(const std::string& label);

    // The workspace the window holds: the first claim (in path order) whose value is `label`.
    std::optional<std::string> workspace_of(const std::string& label);
    // A copy of the claims, taken under their lock.
    std::map<std::string, std::string> claims_snapshot();
    std::optional<std::vector<OpenTabRef>> tabs_of(const std::string& label);
};

}  // namespace corvane::app
