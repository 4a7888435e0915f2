#include "app/windows/app_hide.h"

#include "app/app_state.h"
#include "app/windows/detached.h"
#include "app/windows/stacking.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvane::app::windows {

std::atomic<bool> MINI_PROPAGATING{false};

namespace {

bool auto_stack_on(const AppHandle& app) {
    auto state = app.states ? app.states->find<AppState>() : nullptr;
    return state && state->auto_stack.load();
}

// Minimizes every main window: how the application hides here, so that a click on any of them
// in the task bar brings the application back.
void hide_application(const AppHandle& app) {
    for (const auto& w : app.shell->windows())
        if (is_main_label(w.label)) (void)app.shell->set_minimized(w.label, true);
}

struct HideTracker {
    bool hidden = false;  // main thread only
};

// The anchor of a restack that waits for the windows to come back. A window manager restores
// minimized windows some time after it is asked, and moves made before that are lost, so the
// stack is laid out once no main window is minimized any more.
constexpr auto kRestackSettle = std::chrono::milliseconds(400);
std::mutex restack_mutex;
std::optional<std::string> pending_restack;

void restack_when_restored(const AppHandle& app) {
    std::string anchor;
    {
        std::lock_guard lock(restack_mutex);
        if (!pending_restack) return;
        for (const auto& w : app.shell->windows())
            if (is_main_label(w.label) && w.minimized) return;
        anchor = std::exchange(pending_restack, std::nullopt).value();
    }
    (void)stack_windows_at(app, anchor);
    // Window managers animate a restored window into place and may drop moves made meanwhile;
    // lay the stack out once more when that is over.
    app.shell->post_to_main_after(kRestackSettle, [app, anchor] {
        if (auto_stack_on(app)) (void)stack_windows_at(app, anchor);
    });
}

}  // namespace

void apply_show_hide_to_main(const AppHandle& app, bool show) {
    app.shell->post_to_main([app, show] {
        std::string first;
        for (const auto& w : app.shell->windows()) {
            if (!is_main_label(w.label)) continue;
            if (!show) {
                (void)app.shell->set_minimized(w.label, true);
                continue;
            }
            (void)app.shell->set_minimized(w.label, false);
            (void)app.shell->show_window(w.label);
            if (first.empty()) first = w.label;
        }
        if (show && !first.empty() && auto_stack_on(app)) {
            {
                std::lock_guard lock(restack_mutex);
                pending_restack = first;
            }
            restack_when_restored(app);
        }
    });
}

void handle_will_miniaturize(const AppHandle& app) {
    if (!auto_stack_on(app)) return;
    if (MINI_PROPAGATING.exchange(true)) return;
    bool guarded = start_detached_thread("minimize guard", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        MINI_PROPAGATING.store(false);
    });
    // Without the guard thread the flag would never clear again; let the next minimize through.
    if (!guarded) MINI_PROPAGATING.store(false);
    app.shell->post_to_main([app] { hide_application(app); });
}

void install_app_hide_observers(const AppHandle& app) {
    auto tracker = std::make_shared<HideTracker>();
    app.shell->add_window_observer([app, tracker](const shell::WindowEvent& event) {
        if (event.kind != shell::WindowEventKind::iconify_changed) return;
        if (event.value) {
            handle_will_miniaturize(app);
            if (tracker->hidden || !is_main_label(event.label)) return;
            bool any_main = false, all_minimized = true;
            for (const auto& w : app.shell->windows()) {
                if (!is_main_label(w.label)) continue;
                any_main = true;
                all_minimized &= w.minimized;
            }
            if (any_main && all_minimized) {
                tracker->hidden = true;
                apply_show_hide_to_main(app, false);
            }
        } else if (is_main_label(event.label)) {
            if (tracker->hidden) {
                tracker->hidden = false;
                apply_show_hide_to_main(app, true);
            }
            restack_when_restored(app);
        }
    });
}

}  // namespace corvane::app::windows
