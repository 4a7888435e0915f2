#pragma once
// The shell's managed state: which window holds which workspace and the tabs each window
// reports. Each map has a lock of its own, and no operation holds two of them.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::app {

struct OpenTabRef {
    std::string id;
    std::string title;
    bool modified = false;
    bool active = false;
};

struct AppState {
    std::mutex claims_mutex;
    std::map<std::string, std::string> claims;  // normalized workspace path → window label

    std::mutex open_tabs_mutex;
    std::map<std::string, std::vector<OpenTabRef>> open_tabs;  // window label → its tabs

    std::atomic<bool> auto_stack{false};

    // Forgets the window's claims and tabs, one lock at a time.
    void forget_window(const std::string& label);
};

}  // namespace corvane::app
