#pragma once
// Arranging main windows: stacked (all on one anchor's frame, only the front one seen),
// cascaded (stepping away diagonally from an anchor), or one moved out of a stack. Geometry is
// in physical pixels throughout; positions are outer (frame) positions.
#include "core/result.h"
#include "platform/app_handle.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::app::windows {

// A main window is one whose label begins with "main".
bool is_main_label(std::string_view label);

// A window frame in logical points: outer position, inner size.
struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
};

// Gives every other main window that is not full-screen the anchor's frame and answers how
// many it moved. Errors: "anchor not found: {label}", "anchor is fullscreen — exit fullscreen first".
Result<uint32_t> stack_windows_at(const AppHandle& app, std::string_view anchor_label);

// Places the other main windows `step` pixels apart diagonally from the anchor, in label order;
// step 60 when absent, else clamped to 20…200. Errors: "anchor window not found: {label}",
// "anchor is fullscreen".
Result<uint32_t> cascade_windows_from(const AppHandle& app, std::string_view anchor_label,
                                      std::optional<int32_t> step);

// Moves a window 60 pixels right and down. Errors: "window not found: {label}",
// "cannot move a fullscreen window".
Result<void> move_window_out_of_stack(const AppHandle& app, std::string_view label);

// The focused main window's outer position and inner size in logical points; none when no main
// window has focus or the focused one is full-screen.
std::optional<Frame> focused_main_rect(const AppHandle& app);

}  // namespace corvane::app::windows
