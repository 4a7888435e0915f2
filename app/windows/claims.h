#pragma once
// A workspace is open in at most one main window. A window claims the workspace it is about to
// show; a claim while another visible window holds it is refused and that window comes to the
// front. Each window's reported document tabs are kept here too, for the Window menu.
#include "app/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/app_handle.h"
#include "platform/commands/decode.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::windows {

// The form workspaces are compared in: trailing "/" then trailing "\" removed, resolved to the
// canonical absolute path when it exists (and is UTF-8), then Unicode NFC.
std::string normalize_workspace_path(std::string_view path);

// Errors: "workspace already open in window: {label}" (the holder is brought to the front);
// "workspace cleanup timeout: {label}" when the holder stays hidden (closing) for 30 checks
// 100 ms apart. A new claim announces "corvane:window-list-changed", rebuilds the Window menu
// and starts the workspace cleanup sweep on a thread of its own.
Result<void> claim_workspace_for_window(const AppHandle& app, AppState& state, const std::string& label,
                                        const std::string& path);

// Without a path, every claim of the window; with one, that claim if the window holds it.
// Announces "corvane:window-list-changed" either way.
void release_workspace_from_window(const AppHandle& app, AppState& state, const std::string& label,
                                   const std::optional<std::string>& path);

void set_open_tabs_for_window(const AppHandle& app, AppState& state, const std::string& label,
                              std::vector<OpenTabRef> tabs);

// Posts a rebuild of the Window menu's window items to the main thread.
void post_window_menu_refresh(const AppHandle& app);

}  // namespace corvane::app::windows

// All four keys are required.
namespace corvane {
template <>
struct Record<app::OpenTabRef> {
    using T = app::OpenTabRef;
    static constexpr std::string_view name = "OpenTabRef";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, required), field("title", &T::title, required),
        field("modified", &T::modified, required), field("active", &T::active, required),
    };
};
}  // namespace corvane
