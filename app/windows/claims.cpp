#include "app/windows/claims.h"

#include "app/hooks.h"
#include "app/windows/detached.h"
#include "core/text.h"
#include "features/workspace/cleanup.h"

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

namespace corvane::app::windows {

namespace {

constexpr int kClaimChecks = 30;
constexpr auto kClaimRetry = std::chrono::milliseconds(100);

void after_claim(const AppHandle& app, const std::string& path) {
    post_window_menu_refresh(app);
    app.emit("corvane:window-list-changed", nullptr);
    // The sweep gets the path as the caller gave it; it may take a while on a big tree, so the
    // claim does not wait for it.
    start_detached_thread("workspace cleanup sweep", [path] {
        workspace::CleanupPolicy policy;
        policy.keep_recent_backups = 10;
        policy.backup_retention_hours = 24;
        policy.clean_stale_office_locks = true;
        (void)workspace::sweep_workspace_with(path, policy);
    });
}

void take_claim_locked(AppState& state, const std::string& normalized, const std::string& label) {
    std::erase_if(state.claims, [&](const auto& claim) { return claim.second == label; });
    state.claims[normalized] = label;
}

}  // namespace

std::string normalize_workspace_path(std::string_view path) {
    std::string trimmed(path);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    while (!trimmed.empty() && trimmed.back() == '\\') trimmed.pop_back();

    std::string resolved = trimmed;
    if (!trimmed.empty() && trimmed.find('\0') == std::string::npos) {
        std::unique_ptr<char, decltype(&free)> real(::realpath(trimmed.c_str(), nullptr), &free);
        if (real && is_valid_utf8(real.get())) resolved = real.get();
    }
    return to_nfc(resolved);
}

Result<void> claim_workspace_for_window(const AppHandle& app, AppState& state, const std::string& label,
                                        const std::string& path) {
    const std::string normalized = normalize_workspace_path(path);
    std::string holder;
    for (int attempt = 0; attempt < kClaimChecks; ++attempt) {
        holder.clear();
        {
            std::lock_guard lock(state.claims_mutex);
            auto it = state.claims.find(normalized);
            if (it == state.claims.end()) {
                take_claim_locked(state, normalized, label);
            } else if (it->second == label) {
                return ok();
            } else {
                holder = it->second;
            }
        }
        if (holder.empty()) {
            after_claim(app, path);
            return ok();
        }

        // The window system is asked without the claims lock held: the main loop that answers
        // may itself be waiting for that lock (a window being destroyed drops its claims).
        auto owner = app.shell->window(holder);
        if (!owner) {
            bool taken = false;
            {
                std::lock_guard lock(state.claims_mutex);
                auto it = state.claims.find(normalized);
                // Taken over only if the claim is still the gone window's.
                if (it != state.claims.end() && it->second == holder) {
                    state.claims.erase(it);
                    take_claim_locked(state, normalized, label);
                    taken = true;
                }
            }
            if (taken) {
                after_claim(app, path);
                return ok();
            }
            continue;  // the claim changed hands meanwhile; look again
        }
        if (owner->visible) {
            (void)app.shell->set_minimized(holder, false);
            (void)app.shell->show_window(holder);
            (void)app.shell->focus_window(holder);
            return fail("workspace already open in window: {}", holder);
        }
        // A hidden holder is on its way out; give it time to go.
        if (attempt == kClaimChecks - 1) return fail("workspace cleanup timeout: {}", holder);
        std::this_thread::sleep_for(kClaimRetry);
    }
    return fail("workspace cleanup timeout: {}", holder);
}

void release_workspace_from_window(const AppHandle& app, AppState& state, const std::string& label,
                                   const std::optional<std::string>& path) {
    std::optional<std::string> normalized;
    if (path) normalized = normalize_workspace_path(*path);
    {
        std::lock_guard lock(state.claims_mutex);
        if (!normalized) {
            std::erase_if(state.claims, [&](const auto& claim) { return claim.second == label; });
        } else if (auto it = state.claims.find(*normalized); it != state.claims.end() && it->second == label) {
            state.claims.erase(it);
        }
    }
    app.emit("corvane:window-list-changed", nullptr);
}

void set_open_tabs_for_window(const AppHandle& app, AppState& state, const std::string& label,
                              std::vector<OpenTabRef> tabs) {
    {
        std::lock_guard lock(state.open_tabs_mutex);
        state.open_tabs[label] = std::move(tabs);
    }
    post_window_menu_refresh(app);
}

void post_window_menu_refresh(const AppHandle& app) {
    app.shell->post_to_main([app] {
        if (auto refresh = hooks().refresh_window_menu_items) refresh(app);
    });
}

}  // namespace corvane::app::windows
