#include "app/app_state.h"

#include <iterator>

namespace corvane::app {

void AppState::forget_window(const std::string& label) {
    {
        std::lock_guard lock(claims_mutex);
        std::erase_if(claims, [&](const auto& claim) { return claim.second == label; });
    }
    std::lock_guard lock(open_tabs_mutex);
    open_tabs.erase(label);
}

std::optional<std::string> AppState::workspace_of(const std::string& label) {
    std::lock_guard lock(claims_mutex);
    for (const auto& [path, holder] : claims)
        if (holder == label) return path;
    return std::nullopt;
}

std::map<std::string, std::string> AppState::claims_snapshot() {
    std::lock_guard lock(claims_mutex);
    return claims;
}

std::optional<std::vector<OpenTabRef>> AppState::tabs_of(const std::string& label) {
    std::lock_guard lock(open_tabs_mutex);
    auto it = open_tabs.find(label);
    if (it == open_tabs.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvane::app
