/*
 * Reads window geometry from the shell, computes new frames from one anchor or from the window
 * itself, and sets them through the shell. Stacking and cascading pass over full-screen windows
 * and refuse a full-screen anchor. The label prefix decides which windows take part, and cascading
 * or moving one out announces the changed window list.
 */
#include "app/windows/stacking.h"

#include "app/windows/geometry.h"

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::app::windows {

bool is_main_label(std::string_view label) { return label.starts_with("main"); }

Result<uint32_t> stack_windows_at(const AppHandle& app, std::string_view anchor_label) {
    shell::Shell& shell = *app.shell;
    auto anchor = shell.window(anchor_label);
    if (!anchor) return fail("anchor not found: {}", anchor_label);
    if (anchor->fullscreen) return fail("anchor is fullscreen — exit fullscreen first");

    uint32_t count = 0;
    for (const auto& w : shell.windows()) {
        if (w.label == anchor->label || !is_main_label(w.label) || w.fullscreen) continue;
        // Same frame as the anchor: the anchor's outer size less this window's own chrome.
        Size inner = inner_for_outer(outer_size(*anchor), chrome_size(w));
        (void)shell.set_window_size(w.label, to_int(inner.width), to_int(inner.height));
        (void)shell.set_window_position(w.label, anchor->outer_x, anchor->outer_y);
        ++count;
    }
    // The others now cover the same frame, so focus brings the anchor to the front; a hidden
    // anchor is left alone.
    if (anchor->visible) (void)shell.focus_window(anchor->label);
    return count;
}

Result<uint32_t> cascade_windows_from(const AppHandle& app, std::string_view anchor_label,
                                      std::optional<int32_t> step_px) {
    // Held in 64 bits so that step * i cannot overflow before saturation; a request of 5 becomes
    // 20, and 500 becomes 200.
    const int64_t step = step_px ? std::clamp<int64_t>(*step_px, 20, 200) : 60;
    shell::Shell& shell = *app.shell;
    auto anchor = shell.window(anchor_label);
    if (!anchor) return fail("anchor window not found: {}", anchor_label);
    if (anchor->fullscreen) return fail("anchor is fullscreen");

    std::vector<std::string> labels;
    for (const auto& w : shell.windows())
        if (is_main_label(w.label) && w.label != anchor->label) labels.push_back(w.label);
    // Text order makes the cascade independent of the shell's own order; "main-10" comes before
    // "main-9". With the anchor at x 100, step 60 and the second of three windows full-screen, the
    // others land at 160 and 280.
    std::sort(labels.begin(), labels.end());

    uint32_t count = 0;
    int64_t i = 0;
    for (const auto& label : labels) {
        ++i;  // a skipped window keeps its step reserved
        auto w = shell.window(label);
        if (!w || w->fullscreen) continue;
        (void)shell.set_window_position(label, saturate_i32(anchor->outer_x + step * i),
                                        saturate_i32(anchor->outer_y + step * i));
        ++count;
    }
    app.emit("corvane:window-list-changed", nullptr);
    return count;
}

Result<void> move_window_out_of_stack(const AppHandle& app, std::string_view label) {
    auto w = app.shell->window(label);
    if (!w) return fail("window not found: {}", label);
    if (w->fullscreen) return fail("cannot move a fullscreen window");
    // A failed move returns here, so the change is announced only after the window has moved.
    TRY(app.shell->set_window_position(label, saturate_i32(int64_t{w->outer_x} + 60), saturate_i32(int64_t{w->outer_y} + 60)));
    app.emit("corvane:window-list-changed", nullptr);
    return ok();
}

std::optional<Frame> focused_main_rect(const AppHandle& app) {
    for (const auto& w : app.shell->windows()) {
        if (!is_main_label(w.label) || !w.focused) continue;
        // A focused full-screen window ends the search, leaving the caller without a frame to
        // inherit.
        if (w.fullscreen) return std::nullopt;
        // A scale of zero or less counts as 1, avoiding a bad division; at scale 2, an inner width
        // of 2400 pixels becomes 1200 points.
        double scale = w.scale > 0 ? w.scale : 1.0;
        return Frame{w.outer_x / scale, w.outer_y / scale, w.inner_w / scale, w.inner_h / scale};
    }
    return std::nullopt;
}

}  // namespace corvane::app::windows
