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

}  // namespace corvane::app
