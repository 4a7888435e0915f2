#pragma once
// Main windows built on request of the front-end: a window shows the shell page and holds at
// most one workspace. The creating commands choose a label, record what the new window is to
// open, post the build to the main thread and return; the new page takes its workspace, claims
// it and asks to be revealed, which announces "corvane:new-window-ready".
#include "app/windows/stacking.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/app_handle.h"
#include "platform/shell/shell.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::app::windows {

inline constexpr int kMainMinWidth = 720, kMainMinHeight = 480;
inline constexpr int kNewWindowWidth = 1200, kNewWindowHeight = 800;
inline constexpr shell::Rgba kDarkBackground{28, 31, 38, 255};
inline constexpr shell::Rgba kLightBackground{250, 248, 244, 255};

// "main-" + the milliseconds since the Unix epoch (0 before it). Two requests in the same
// millisecond would share a label, the second build would fail and its workspace would open in
// the first window; so a number already handed out is never handed out again — the next free
// one follows.
std::string new_window_label(int64_t now_millis);

// "main-{ms}-{dddd}" for windows re-created from a saved layout, `ns_part` the nanoseconds of a
// second reading of the clock; the four digits move on when the label was handed out before.
std::string layout_window_label(int64_t now_millis, int64_t ns_part);

// What a window being created is to open ("" for nothing), and who asked for it.
void record_pending_workspace(const std::string& label, const std::string& workspace);
std::optional<std::string> take_new_window_workspace(const std::string& label);
void record_pending_opener(const std::string& label, const std::string& opener);
std::optional<std::string> take_pending_opener(const std::string& label);

// The window a build creates: shell page, title "Corvane Pro", minimum 720 × 480, the frame's
// size and place when inherited (else 1200 × 800 at the default place), dark background unless
// `dark` is false.
shell::WindowSpec main_window_spec(const std::string& label, const std::optional<Frame>& frame, std::optional<bool> dark);

// Posts the build to the main thread; only logs how it went.
Result<void> schedule_new_main_window(const AppHandle& app, std::string label, std::optional<Frame> frame,
                                      std::optional<bool> dark, std::string tag);
void build_new_main_window(const AppHandle& app, const std::string& label, const std::optional<Frame>& frame,
                           std::optional<bool> dark, const std::string& tag);

// The creating commands: choose the label, record what the window is to open (and who asked),
// post the build. `inherit_rect` takes the focused main window's frame. Answer the new label.
Result<std::string> open_empty_new_window(const AppHandle& app, bool inherit_rect, std::optional<bool> dark,
                                          const std::optional<std::string>& opener);
Result<std::string> open_workspace_in_new_window(const AppHandle& app, const std::string& workspace, bool inherit_rect,
                                                 std::optional<bool> dark);

// Shows, optionally stacks over the opener (or another visible main window), focuses and
// announces the window.
void reveal_new_window(const AppHandle& app, const std::string& label, bool stack);

// One row per main window, sorted by label; keys in the record's declared order.
ordered_json list_corvane_windows(const AppHandle& app);

// The last path component of a workspace, "Untitled" when there is none.
std::string workspace_display_name(const std::optional<std::string>& workspace);

}  // namespace corvane::app::windows
