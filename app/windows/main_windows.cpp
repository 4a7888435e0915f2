#include "app/windows/main_windows.h"

#include "app/app_state.h"
#include "app/windows/geometry.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace corvane::app::windows {

namespace {

// Window creation is traced in the debug log, one "[new-window] " line per step.
template <class... A>
void trace(fmt::format_string<A...> f, A&&... a) {
    debug_log("[new-window] " + fmt::format(f, std::forward<A>(a)...));
}

std::string debug_form(const std::optional<Frame>& frame) {
    if (!frame) return "None";
    return fmt::format("Some(({}, {}, {}, {}))", frame->x, frame->y, frame->width, frame->height);
}

std::mutex label_mutex;
int64_t last_label_number = -1;
std::set<std::string> layout_labels_issued;

std::mutex workspaces_mutex;
std::map<std::string, std::string> pending_new_window_workspaces;  // label → workspace ("" = none)

std::mutex openers_mutex;
std::map<std::string, std::string> pending_new_window_opener;  // label → label of the asking window

bool usable_reference(const std::optional<shell::WindowInfo>& w) { return w && w->visible && !w->fullscreen; }

}  // namespace

std::string new_window_label(int64_t now_millis) {
    std::lock_guard lock(label_mutex);
    int64_t number = std::max<int64_t>(now_millis, 0);
    if (number <= last_label_number) number = last_label_number + 1;
    last_label_number = number;
    return fmt::format("main-{}", number);
}

std::string layout_window_label(int64_t now_millis, int64_t ns_part) {
    std::lock_guard lock(label_mutex);
    int64_t millis = std::max<int64_t>(now_millis, 0);
    int64_t digits = ((ns_part % 10000) + 10000) % 10000;
    // A label handed out before gets the next four digits; when a whole millisecond is used up,
    // the next millisecond.
    for (;;) {
        for (int tries = 0; tries < 10000; ++tries, digits = (digits + 1) % 10000) {
            std::string label = fmt::format("main-{}-{:04}", millis, digits);
            if (layout_labels_issued.insert(label).second) return label;
        }
        ++millis;
    }
}

void record_pending_workspace(const std::string& label, const std::string& workspace) {
    std::lock_guard lock(workspaces_mutex);
    pending_new_window_workspaces[label] = workspace;
}

std::optional<std::string> take_new_window_workspace(const std::string& label) {
    std::lock_guard lock(workspaces_mutex);
    auto node = pending_new_window_workspaces.extract(label);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void record_pending_opener(const std::string& label, const std::string& opener) {
    std::lock_guard lock(openers_mutex);
    pending_new_window_opener[label] = opener;
}

std::optional<std::string> take_pending_opener(const std::string& label) {
    std::lock_guard lock(openers_mutex);
    auto node = pending_new_window_opener.extract(label);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

shell::WindowSpec main_window_spec(const std::string& label, const std::optional<Frame>& frame, std::optional<bool> dark) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.page = "index.html";
    spec.title = "Corvane Pro";
    spec.min_width = kMainMinWidth;
    spec.min_height = kMainMinHeight;
    spec.background = dark.value_or(true) ? kDarkBackground : kLightBackground;
    if (frame) {
        spec.width = static_cast<int>(std::lround(frame->width));
        spec.height = static_cast<int>(std::lround(frame->height));
        spec.x = static_cast<int>(std::lround(frame->x));
        spec.y = static_cast<int>(std::lround(frame->y));
    } else {
        spec.width = kNewWindowWidth;
        spec.height = kNewWindowHeight;
    }
    return spec;
}

Result<void> schedule_new_main_window(const AppHandle& app, std::string label, std::optional<Frame> frame,
                                      std::optional<bool> dark, std::string tag) {
    app.shell->post_to_main([app, label = std::move(label), frame, dark, tag = std::move(tag)] {
        build_new_main_window(app, label, frame, dark, tag);
    });
    return ok();
}

void build_new_main_window(const AppHandle& app, const std::string& label, const std::optional<Frame>& frame,
                           std::optional<bool> dark, const std::string& tag) {
    auto built = app.shell->create_window(main_window_spec(label, frame, dark));
    if (!built) trace("build FAILED{}: {}", tag, built.error());
    else trace("build OK{}: label={} inherit_rect={}", tag, label, debug_form(frame));
}

Result<std::string> open_empty_new_window(const AppHandle& app, bool inherit_rect, std::optional<bool> dark,
                                          const std::optional<std::string>& opener) {
    std::string label = new_window_label(unix_millis_now());
    auto frame = inherit_rect ? focused_main_rect(app) : std::nullopt;
    trace("open requested (empty): label={} opener={}", label,
          opener ? fmt::format("Some({})", json(*opener).dump()) : std::string("None"));
    if (opener) record_pending_opener(label, *opener);
    record_pending_workspace(label, "");
    TRY(schedule_new_main_window(app, label, frame, dark, " (empty)"));
    return label;
}

Result<std::string> open_workspace_in_new_window(const AppHandle& app, const std::string& workspace, bool inherit_rect,
                                                 std::optional<bool> dark) {
    std::string label = new_window_label(unix_millis_now());
    auto frame = inherit_rect ? focused_main_rect(app) : std::nullopt;
    trace("open requested: label={} ws={}", label, workspace);
    record_pending_workspace(label, workspace);
    TRY(schedule_new_main_window(app, label, frame, dark, ""));
    return label;
}

void reveal_new_window(const AppHandle& app, const std::string& label, bool stack) {
    shell::Shell& shell = *app.shell;
    trace("reveal ENTER {}: stack={}", label, stack);
    if (auto w = shell.window(label))
        trace("reveal pre-stack {}: {}x{} @{},{}", label, w->outer_w, w->outer_h, w->outer_x, w->outer_y);
    (void)shell.show_window(label);

    if (stack) {
        std::optional<shell::WindowInfo> reference;
        if (auto opener = take_pending_opener(label)) {
            auto w = shell.window(*opener);
            if (usable_reference(w)) reference = w;
        }
        if (!reference) {
            for (const auto& w : shell.windows()) {
                if (is_main_label(w.label) && w.label != label && w.visible && !w.fullscreen) {
                    reference = w;
                    break;
                }
            }
        }
        auto self = shell.window(label);
        if (reference && self) {
            // Cover the reference's frame exactly: its outer size less this window's own chrome.
            Size chrome = chrome_size(*self);
            Size inner = inner_for_outer(outer_size(*reference), chrome);
            (void)shell.set_window_size(label, to_int(inner.width), to_int(inner.height));
            (void)shell.set_window_position(label, reference->outer_x, reference->outer_y);
            trace("reveal stack {}: ref={} outer {}x{} m_chrome {}x{} set_inner {}x{} @{},{}", label, reference->label,
                  reference->outer_w, reference->outer_h, chrome.width, chrome.height, inner.width, inner.height,
                  reference->outer_x, reference->outer_y);
        } else if (!reference) {
            trace("reveal stack {}: no reference window", label);
        }
    }

    (void)shell.focus_window(label);
    if (auto w = shell.window(label)) trace("reveal done {}: {}x{}", label, w->outer_w, w->outer_h);
    app.emit("corvane:new-window-ready", label);
}

std::string workspace_display_name(const std::optional<std::string>& workspace) {
    if (!workspace) return "Untitled";
    std::string_view path = *workspace;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "Untitled";
    return std::string(name);
}

ordered_json list_corvane_windows(const AppHandle& app) {
    auto state = app.states ? app.states->find<AppState>() : nullptr;
    std::vector<shell::WindowInfo> rows;
    for (auto& w : app.shell->windows())
        if (is_main_label(w.label)) rows.push_back(std::move(w));
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.label < b.label; });

    ordered_json out = ordered_json::array();
    for (const auto& w : rows) {
        auto workspace = state ? state->workspace_of(w.label) : std::nullopt;
        ordered_json row;
        row["label"] = w.label;
        row["workspace_path"] = workspace ? ordered_json(*workspace) : ordered_json(nullptr);
        row["workspace_name"] = workspace_display_name(workspace);
        row["is_focused"] = w.focused;
        row["is_fullscreen"] = w.fullscreen;
        row["is_minimized"] = w.minimized;
        row["is_visible"] = w.visible;
        row["outer_x"] = w.outer_x;
        row["outer_y"] = w.outer_y;
        row["outer_w"] = to_u32(w.outer_w);
        row["outer_h"] = to_u32(w.outer_h);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace corvane::app::windows
