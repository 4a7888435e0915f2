#pragma once
// The in-memory window shell: windows with geometry and focus, monitors, the app menu, the tray
// record, a notification log and an event log. With a driver attached, the front-end's side is
// the process's standard input and output.
#include "platform/shell/dialog_queue.h"
#include "platform/shell/shell.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::shell {

class HeadlessShell final : public Shell {
public:
    struct Options {
        bool stdio_driver = true;  // serve the driver protocol on stdin/stdout once ready
        std::optional<TrayIcon> window_icon;  // carried by every window it creates
        std::string theme = "light";           // what theme() answers
    };
    explicit HeadlessShell(Options options);
    ~HeadlessShell() override;

    std::string_view backend() const override { return "headless"; }
    std::string toolkit_version() const override { return "headless shell"; }
    Result<int> run(Handlers handlers, std::vector<WindowSpec> initial_windows) override;
    void post_to_main(std::function<void()> task) override;
    void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    bool on_main_thread() const override;
    void exit(int status) override;

    Result<void> create_window(const WindowSpec& spec) override;
    std::vector<WindowInfo> windows() const override;
    std::optional<WindowInfo> window(std::string_view label) const override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<void> set_minimized(std::string_view label, bool minimized) override;
    Result<void> set_fullscreen(std::string_view label, bool fullscreen) override;
    Result<void> start_dragging(std::string_view label) override;
    Result<void> set_maximized(std::string_view label, bool maximized) override;
    Result<void> toggle_devtools(std::string_view label) override;
    std::string theme() const override { return options_.theme; }
    Result<void> start_drag(std::string_view label, std::vector<std::string> paths) override;
    std::vector<DragRecord> drags() const override;
    Result<void> popup_menu(std::string_view label, std::vector<MenuItem> menu, std::optional<Point> at) override;
    std::vector<PopupRecord> popups() const override;
    Result<void> destroy_window(std::string_view label) override;
    Result<void> set_window_position(std::string_view label, int x, int y) override;
    Result<void> set_window_size(std::string_view label, int width, int height) override;
    Result<void> set_window_title(std::string_view label, std::string_view title) override;
    Result<json> eval_script(std::string_view label, std::string_view script) override;
    Result<json> run_script(const PageScript& script) override;
    Result<std::string> snapshot(std::string_view label) override;

    std::vector<Monitor> monitors() const override;
    Result<void> set_monitors(std::vector<Monitor> monitors) override;
    std::optional<Point> cursor_position() const override;
    Result<void> set_cursor_position(Point point) override;
    // Applies to windows with decorations, existing ones included (their inner size stays).
    Result<void> set_window_chrome(Chrome chrome) override;
    void add_window_observer(std::function<void(const WindowEvent&)> observer) override;

    void emit(std::string_view name, const json& payload, std::string_view target) override;
    void emit_text(std::string_view name, std::string_view payload_json, std::string_view target) override;
    void set_event_observer(EventObserver observer) override;

    void set_app_menu(std::vector<MenuItem> menu) override;
    std::vector<MenuItem> app_menu() const override;
    void set_tray(std::optional<TrayModel> tray) override;
    std::optional<TrayModel> tray() const override;
    void show_notification(const Notification& notice) override;
    std::vector<Notification> notifications() const override;
    void withdraw_notification(std::uint64_t id) override;
    void show_dialog(std::string_view label, DialogRequest request, DialogDone done) override;
    void queue_dialog_answer(QueuedDialogAnswer answer) override;
    std::vector<DialogRecord> dialogs() const override;

    struct EmittedEvent {
        std::string name;
        json payload;
        std::string target;
    };
    std::vector<EmittedEvent> event_log() const;

    // Runs queued main-loop tasks (and timed ones that are due) until none is left; for tests
    // that drive the model directly.
    void drain_main_queue();

private:
    struct Window {
        WindowInfo info;
        bool decorations = true;
        // Where the window was before it was maximized: outer position, inner size.
        std::optional<std::array<int, 4>> restore;
    };
    Chrome chrome_of(const Window& w) const;
    void set_inner_locked(Window& w, int width, int height);
    Window* find_locked(std::string_view label);
    const Window* find_locked(std::string_view label) const;
    void set_focus_locked(const std::string& label, std::vector<WindowEvent>& events);
    void deliver(const std::vector<WindowEvent>& events);
    void after_destroy();

    Options options_;
    Handlers handlers_;

    mutable std::mutex model_mutex_;
    std::vector<Window> windows_;  // creation order
    std::vector<Monitor> monitors_;
    Chrome chrome_;
    Point cursor_;
    std::vector<std::function<void(const WindowEvent&)>> observers_;
    std::vector<MenuItem> menu_;
    std::optional<TrayModel> tray_;
    std::vector<Notification> notifications_;
    std::vector<DragRecord> drags_;
    std::vector<PopupRecord> popups_;
    std::vector<EmittedEvent> events_;
    EventObserver observer_;
    DialogQueue dialogs_;

    mutable std::mutex queue_mutex_;
    std::condition_variable queue_wake_;
    std::deque<std::function<void()>> queue_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    void move_due_timers_locked();
    bool exiting_ = false;
    int exit_status_ = 0;
    std::thread::id main_thread_;
};

}  // namespace corvane::shell
