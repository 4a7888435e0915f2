#include "platform/shell/headless_shell.h"

#include "platform/shell/stdio_driver.h"

#include <algorithm>

namespace corvane::shell {

HeadlessShell::HeadlessShell(Options options) : options_(std::move(options)) {
    monitors_.push_back(Monitor{"headless-0", 0, 0, 1920, 1080, 1.0, true});
}

HeadlessShell::~HeadlessShell() = default;

Result<int> HeadlessShell::run(Handlers handlers, std::vector<WindowSpec> initial_windows) {
    handlers_ = std::move(handlers);
    main_thread_ = std::this_thread::get_id();

    for (const auto& spec : initial_windows) TRY(create_window(spec));
    drain_main_queue();
    if (handlers_.on_ready) TRY(handlers_.on_ready());

    std::unique_ptr<StdioDriver> driver;
    if (options_.stdio_driver) {
        driver = std::make_unique<StdioDriver>(*this, handlers_);
        driver->start();
    }

    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mutex_);
            for (;;) {
                move_due_timers_locked();
                if (exiting_ || !queue_.empty()) break;
                if (timers_.empty()) queue_wake_.wait(lock);
                else queue_wake_.wait_until(lock, timers_.begin()->first);
            }
            if (exiting_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
    std::lock_guard lock(queue_mutex_);
    return exit_status_;
}

void HeadlessShell::post_to_main(std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(task));
    }
    queue_wake_.notify_one();
}

void HeadlessShell::post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard lock(queue_mutex_);
        timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    queue_wake_.notify_one();
}

void HeadlessShell::move_due_timers_locked() {
    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        queue_.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
    }
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessShell::exit(int status) {
    {
        std::lock_guard lock(queue_mutex_);
        exiting_ = true;
        exit_status_ = status;
    }
    queue_wake_.notify_all();
}

void HeadlessShell::drain_main_queue() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(queue_mutex_);
            move_due_timers_locked();
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

HeadlessShell::Window* HeadlessShell::find_locked(std::string_view label) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.info.label == label; });
    return it == windows_.end() ? nullptr : &*it;
}

const HeadlessShell::Window* HeadlessShell::find_locked(std::string_view label) const {
    return const_cast<HeadlessShell*>(this)->find_locked(label);
}

// The window losing focus hears of it before the one gaining it, as with a real window system.
void HeadlessShell::set_focus_locked(const std::string& label, std::vector<WindowEvent>& events) {
    for (auto& w : windows_) {
        if (w.info.focused && w.info.label != label) {
            w.info.focused = false;
            events.push_back({w.info.label, WindowEventKind::focus_changed, false});
        }
    }
    if (auto* w = find_locked(label); w && !w->info.focused) {
        w->info.focused = true;
        events.push_back({w->info.label, WindowEventKind::focus_changed, true});
    }
}

// Window events reach the app on the main thread, as a real window system delivers them.
void HeadlessShell::deliver(const std::vector<WindowEvent>& events) {
    if (events.empty()) return;
    auto send = [this, events] {
        std::vector<std::function<void(const WindowEvent&)>> observers;
        {
            std::lock_guard lock(model_mutex_);
            observers = observers_;
        }
        for (const auto& e : events) {
            if (handlers_.on_window_event) handlers_.on_window_event(e);
            for (const auto& observer : observers) observer(e);
        }
    };
    if (on_main_thread()) send();
    else post_to_main(send);
}

Chrome HeadlessShell::chrome_of(const Window& w) const { return w.decorations ? chrome_ : Chrome{0, 0, 0, 0}; }

// Like a window manager, keeps the inner size at or above the window's minimum.
void HeadlessShell::set_inner_locked(Window& w, int width, int height) {
    auto& i = w.info;
    Chrome c = chrome_of(w);
    i.inner_w = std::max({width, static_cast<int>(i.min_inner_w * i.scale), 0});
    i.inner_h = std::max({height, static_cast<int>(i.min_inner_h * i.scale), 0});
    i.outer_w = i.inner_w + c.left + c.right;
    i.outer_h = i.inner_h + c.top + c.bottom;
}

Result<void> HeadlessShell::create_window(const WindowSpec& spec) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(model_mutex_);
        if (find_locked(spec.label)) return fail("a window with label `{}` already exists", spec.label);
        Window w;
        w.decorations = spec.decorations;
        auto& i = w.info;
        i.label = spec.label;
        i.title = spec.title;
        i.page = spec.page;
        i.visible = spec.visible;
        i.background = spec.background;
        i.min_inner_w = spec.min_width;
        i.min_inner_h = spec.min_height;
        i.resizable = spec.resizable;
        i.decorations = spec.decorations;
        i.always_on_top = spec.always_on_top;
        i.skip_taskbar = spec.skip_taskbar;
        i.transparent = spec.transparent;
        i.shadow = spec.shadow;
        i.sticky = spec.sticky;
        i.accept_focus = spec.accept_focus;
        i.utility = spec.utility;
        if (options_.window_icon) {
            i.icon_w = options_.window_icon->width;
            i.icon_h = options_.window_icon->height;
        }
        // The window takes the scale of the monitor its position lies on, else the primary's.
        const Monitor* mon = &*std::find_if(monitors_.begin(), monitors_.end(), [](const Monitor& m) { return m.primary; });
        if (spec.x && spec.y) {
            for (const auto& m : monitors_) {
                int px = static_cast<int>(*spec.x * m.scale), py = static_cast<int>(*spec.y * m.scale);
                if (px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height) {
                    mon = &m;
                    break;
                }
            }
        }
        i.scale = mon->scale;
        set_inner_locked(w, static_cast<int>(spec.width * i.scale), static_cast<int>(spec.height * i.scale));
        i.outer_x = spec.x ? static_cast<int>(*spec.x * i.scale) : mon->x + (mon->width - i.outer_w) / 2;
        i.outer_y = spec.y ? static_cast<int>(*spec.y * i.scale) : mon->y + (mon->height - i.outer_h) / 2;
        windows_.push_back(std::move(w));
        if (spec.visible && spec.focus && spec.accept_focus) set_focus_locked(spec.label, events);
    }
    deliver(events);
    return ok();
}

std::vector<WindowInfo> HeadlessShell::windows() const {
    std::lock_guard lock(model_mutex_);
    std::vector<WindowInfo> out;
    for (const auto& w : windows_) out.push_back(w.info);
    return out;
}

std::optional<WindowInfo> HeadlessShell::window(std::string_view label) const {
    std::lock_guard lock(model_mutex_);
    if (auto* w = find_locked(label)) return w->info;
    return std::nullopt;
}

Result<void> HeadlessShell::show_window(std::string_view label) {
    std::lock_guard lock(model_mutex_);
    auto* w = find_locked(label);
    if (!w) return fail("window not found: {}", label);
    w->info.visible = true;
    return ok();
}

Result<void> HeadlessShell::hide_window(std::string_view label) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(model_mutex_);
        auto* w = find_locked(label);
        if (!w) return fail("window not found: {}", label);
        w->info.visible = false;
        if (w->info.focused) {
            w->info.focused = false;
            events.push_back({w->info.label, WindowEventKind::focus_changed, false});
        }
    }
    deliver(events);
    return ok();
}

Result<void> HeadlessShell::focus_window(std::string_view label) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(model_mutex_);
        auto* w = find_locked(label);
        if (!w) return fail("window not found: {}", label);
        w->info.visible = true;
        if (w->info.minimized) {
            w->info.minimized = false;
            events.push_back({w->info.label, WindowEventKind::iconify_changed, false});
        }
        // A window that never takes focus is only brought up, as a window manager would.
        if (w->info.accept_focus) set_focus_locked(std::string(label), events);
    }
    deliver(events);
    return ok();
}

Result<void> HeadlessShell::set_minimized(std::string_view label, bool minimized) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(model_mutex_);
        auto* w = find_locked(label);
        if (!w) return fail("window not found: {}", label);
        if (w->info.minimized == minimized) return ok();
        w->info.minimized = minimized;
        events.push_back({w->info.label, WindowEventKind::iconify_changed, minimized});
        if (minimized && w->info.focused) {
            w->info.focused = false;
            events.push_back({w->info.label, WindowEventKind::focus_changed, false});
        }
    }
    deliver(events);
    return ok();
}

// No pointer here: the drag starts and ends at once, leaving the window where it was.
Result<void> HeadlessShell::start_dragging(std::string_view label) {
    std::lock_guard lock(model_mutex_);
    if (!find_locked(label)) return fail("window not found: {}", label);
    return ok();
}

// A maximized window fills the monitor it lies on (the primary one when none), and gets its
// place and size back when it is restored.
Result<void> HeadlessShell::set_maximized(std::string_view label, bool maximized) {
    std::lock_guard lock(model_mutex_);
    auto* w = find_locked(label);
    if (!w) return fail("window not found: {}", label);
    auto& i = w->info;
    if (i.maximized == maximized) return ok();
    if (maximized) {
        w->restore = std::array<int, 4>{i.outer_x, i.outer_y, i.inner_w, i.inner_h};
        const Monitor* on = nullptr;
        for (const auto& m : monitors_)
            if ((!on && m.primary) || (i.outer_x >= m.x && i.outer_x < m.x + m.width && i.outer_y >= m.y && i.outer_y < m.y + m.height))
                on = &m;
        if (on) {
            Chrome c = chrome_of(*w);
            i.outer_x = on->x;
            i.outer_y = on->y;
            set_inner_locked(*w, on->width - c.left - c.right, on->height - c.top - c.bottom);
        }
    } else if (w->restore) {
        auto [x, y, width, height] = *w->restore;
        i.outer_x = x;
        i.outer_y = y;
        set_inner_locked(*w, width, height);
        w->restore.reset();
    }
    i.maximized = maximized;
    return ok();
}

Result<void> HeadlessShell::toggle_devtools(std::string_view label) {
    std::lock_guard lock(model_mutex_);
    auto* w = find_locked(label);
    if (!w) return fail("window not found: {}", label);
    w->info.devtools_open = !w->info.devtools_open;
    return ok();
}

// No other program to drop on: the drag is recorded for the driver to read.
Result<void> HeadlessShell::start_drag(std::string_view label, std::vector<std::string> paths) {
    std::lock_guard lock(model_mutex_);
    if (!find_locked(label)) return fail("window not found: {}", label);
    drags_.push_back({std::string(label), std::move(paths)});
    return ok();
}

std::vector<DragRecord> HeadlessShell::drags() const {
    std::lock_guard lock(model_mutex_);
    return drags_;
}

// No pointer to choose with: the menu is recorded, and the driver chooses through choose_menu.
Result<void> HeadlessShell::popup_menu(std::string_view label, std::vector<MenuItem> menu, std::optional<Point> at) {
    std::lock_guard lock(model_mutex_);
    if (!find_locked(label)) return fail("window not found: {}", label);
    popups_.push_back({std::string(label), std::move(menu), at});
    return ok();
}

std::vector<PopupRecord> HeadlessShell::popups() const {
    std::lock_guard lock(model_mutex_);
    return popups_;
}

Result<void> HeadlessShell::set_fullscreen(std::string_view label, bool fullscreen) {
    std::lock_guard lock(model_mutex_);
    auto* w = find_locked(label);
    if (!w) return fail("window not found: {}", label);
    w->info.fullscreen = fullscreen;
    return ok();
}

Result<void> HeadlessShell::destroy_window(std::string_view label) {
    std::vector<WindowEvent> events;
    bool none_left = false;
    {
        std::lock_guard lock(model_mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.info.label == label; });
        if (it == windows_.end()) return fail("window not found: {}", label);
        bool had_focus = it->info.focused;
        std::string gone = it->info.label;
        windows_.erase(it);
        if (had_focus) events.push_back({gone, WindowEventKind::focus_changed, false});
        events.push_back({gone, WindowEventKind::destroyed, false});
        // Like a desktop window manager, hand focus to the most recent visible window.
        if (had_focus) {
            for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
                if (w->info.visible && !w->info.minimized) {
                    set_focus_locked(w->info.label, events);
                    break;
                }
            }
        }
        none_left = windows_.empty();
    }
    deliver(events);
    if (none_left) after_destroy();
    return ok();
}

// Closing the last window asks the application to exit, as desktop shells do.
void HeadlessShell::after_destroy() {
    auto request = [this] {
        if (!handlers_.on_exit_requested || handlers_.on_exit_requested()) exit(0);
    };
    post_to_main(request);
}

Result<void> HeadlessShell::set_window_position(std::string_view label, int x, int y) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(model_mutex_);
        auto* w = find_locked(label);
        if (!w) return fail("window not found: {}", label);
        w->info.outer_x = x;
        w->info.outer_y = y;
        events.push_back({w->info.label, WindowEventKind::moved, false});
    }
    deliver(events);
    return ok();
}

Result<void> HeadlessShell::set_window_size(std::string_view label, int width, int height) {
    std::vector<WindowEvent> events;
    {
        std::lock_guard lock(model_mutex_);
        auto* w = find_locked(label);
        if (!w) return fail("window not found: {}", label);
        set_inner_locked(*w, width, height);
        events.push_back({w->info.label, WindowEventKind::resized, false});
    }
    deliver(events);
    return ok();
}

Result<void> HeadlessShell::set_window_title(std::string_view label, std::string_view title) {
    std::lock_guard lock(model_mutex_);
    auto* w = find_locked(label);
    if (!w) return fail("window not found: {}", label);
    w->info.title = std::string(title);
    return ok();
}

Result<json> HeadlessShell::eval_script(std::string_view label, std::string_view) {
    std::lock_guard lock(model_mutex_);
    if (!find_locked(label)) return fail("window not found: {}", label);
    return fail("scripts need a webview; the headless shell has none");
}

Result<json> HeadlessShell::run_script(const PageScript& script) { return eval_script(script.label, script.source); }

Result<std::string> HeadlessShell::snapshot(std::string_view label) {
    std::lock_guard lock(model_mutex_);
    if (!find_locked(label)) return fail("window not found: {}", label);
    return fail("snapshots need a webview; the headless shell has none");
}

std::vector<Monitor> HeadlessShell::monitors() const {
    std::lock_guard lock(model_mutex_);
    return monitors_;
}

Result<void> HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
    if (monitors.empty()) return fail("at least one monitor is needed");
    if (std::count_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; }) != 1)
        return fail("exactly one monitor must be primary");
    std::lock_guard lock(model_mutex_);
    monitors_ = std::move(monitors);
    return ok();
}

std::optional<Point> HeadlessShell::cursor_position() const {
    std::lock_guard lock(model_mutex_);
    return cursor_;
}

Result<void> HeadlessShell::set_cursor_position(Point point) {
    std::lock_guard lock(model_mutex_);
    cursor_ = point;
    return ok();
}

Result<void> HeadlessShell::set_window_chrome(Chrome chrome) {
    if (chrome.left < 0 || chrome.top < 0 || chrome.right < 0 || chrome.bottom < 0)
        return fail("window chrome cannot be negative");
    std::lock_guard lock(model_mutex_);
    chrome_ = chrome;
    for (auto& w : windows_) set_inner_locked(w, w.info.inner_w, w.info.inner_h);
    return ok();
}

void HeadlessShell::add_window_observer(std::function<void(const WindowEvent&)> observer) {
    std::lock_guard lock(model_mutex_);
    observers_.push_back(std::move(observer));
}

void HeadlessShell::emit(std::string_view name, const json& payload, std::string_view target) {
    EventObserver observer;
    {
        std::lock_guard lock(model_mutex_);
        events_.push_back({std::string(name), payload, std::string(target)});
        observer = observer_;
    }
    if (observer) observer(name, payload.dump(-1, ' ', false, json::error_handler_t::replace), target);
}

void HeadlessShell::emit_text(std::string_view name, std::string_view payload_json, std::string_view target) {
    EventObserver observer;
    {
        std::lock_guard lock(model_mutex_);
        // The log holds values; the observer gets the text as it is, its keys in their order.
        events_.push_back({std::string(name), json::parse(payload_json, nullptr, false), std::string(target)});
        observer = observer_;
    }
    if (observer) observer(name, payload_json, target);
}

void HeadlessShell::set_event_observer(EventObserver observer) {
    std::lock_guard lock(model_mutex_);
    observer_ = std::move(observer);
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::event_log() const {
    std::lock_guard lock(model_mutex_);
    return events_;
}

void HeadlessShell::set_app_menu(std::vector<MenuItem> menu) {
    std::lock_guard lock(model_mutex_);
    menu_ = std::move(menu);
}

std::vector<MenuItem> HeadlessShell::app_menu() const {
    std::lock_guard lock(model_mutex_);
    return menu_;
}

void HeadlessShell::set_tray(std::optional<TrayModel> tray) {
    std::lock_guard lock(model_mutex_);
    tray_ = std::move(tray);
}

std::optional<TrayModel> HeadlessShell::tray() const {
    std::lock_guard lock(model_mutex_);
    return tray_;
}

void HeadlessShell::show_notification(const Notification& notice) {
    std::lock_guard lock(model_mutex_);
    notifications_.push_back(notice);
}

std::vector<Notification> HeadlessShell::notifications() const {
    std::lock_guard lock(model_mutex_);
    return notifications_;
}

void HeadlessShell::withdraw_notification(std::uint64_t id) {
    std::lock_guard lock(model_mutex_);
    for (auto& n : notifications_)
        if (id && n.id == id) n.withdrawn = true;
}

// No one sits at a headless shell: a dialog takes the queued answer, or is dismissed.
void HeadlessShell::show_dialog(std::string_view label, DialogRequest request, DialogDone done) {
    auto begun = dialogs_.begin(std::string(label), request);
    DialogAnswer answer;
    if (begun.queued) {
        answer = *begun.queued;
    } else {
        answer = dismissed(request);
        dialogs_.finish(begun.id, "nobody", answer);
    }
    post_to_main([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void HeadlessShell::queue_dialog_answer(QueuedDialogAnswer answer) { dialogs_.push(std::move(answer)); }

std::vector<DialogRecord> HeadlessShell::dialogs() const { return dialogs_.records(); }

}  // namespace corvane::shell
