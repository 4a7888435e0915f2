#pragma once
// The Window menu's tail — the focused window's tabs and every window of the app — and the
// handler of every chosen menu item: the two window actions happen here, everything else goes
// to the front-end as "menu-event".
#include "app/app_state.h"
#include "platform/app_handle.h"
#include "platform/shell/shell.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app::menus {

inline constexpr size_t kMaxTabEntries = 30;
inline constexpr size_t kTabsWithKeys = 9;  // the first nine tabs get Ctrl+Alt+1 … 9

// "focus_tab:{id}", "✓ " or two spaces, the title, " •" when modified; a key for positions 0–8.
shell::MenuItem tab_entry(const OpenTabRef& tab, size_t position);

// What the Window menu calls a window: the last component of its workspace (the whole path when
// it has none), else its title, else its label.
std::string window_name(const shell::WindowInfo& window, const std::optional<std::string>& workspace);

// Byte order of the lower-cased texts, so that "Alpha", "beta" and "gamma" sort as a person reads
// them.
std::string lower_case(std::string_view utf8);

// The tail that follows the fixed items: a separator and the focused window's tabs (at most 30),
// then a separator and one entry per window sorted by name. `windows` in the shell's order,
// `workspaces` maps window label → workspace path, `focused_tabs` the focused window's tabs.
std::vector<shell::MenuItem> window_menu_tail(const std::vector<shell::WindowInfo>& windows,
                                              const std::map<std::string, std::string>& workspaces,
                                              const std::vector<OpenTabRef>& focused_tabs);

// Posts a rebuild of the tail to the main thread; callable from any thread.
void refresh_window_menu_items(const AppHandle& app);
// Main thread only: throws the old tail away, builds the new one and installs the bar. Does
// nothing before the setup step registered WindowMenuState.
void refresh_window_menu_items_main_thread(const AppHandle& app);

// Main thread. "focus_window:{label}" brings that window forward (nothing when it is gone);
// "focus_tab:{id}" emits "focus-tab" with the id when a window has the focus; standard items are
// the window system's and are ignored; anything else is emitted as "menu-event" to all windows.
void handle_menu_event(const AppHandle& app, const std::string& id);

}  // namespace corvane::app::menus
