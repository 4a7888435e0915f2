#include "app/lifecycle.h"

#include "app/plugin_commands.h"

#include "app/app_state.h"
#include "app/hooks.h"
#include "core/file_url.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "features/bridge/state.h"
#include "features/dev_server/dev_server.h"
#include "features/stt/meeting_jobs.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::app {

std::atomic<bool> EXIT_ALLOWED{false};
std::atomic<bool> SESSION_AUTOSAVE_SUSPENDED{false};

namespace {
std::mutex pending_mutex;
std::vector<std::string> pending_open_paths;

void run_if_set(const std::function<void()>& hook) {
    if (hook) hook();
}
}  // namespace

void queue_open_path(const AppHandle& app, std::string path) {
    {
        std::lock_guard lock(pending_mutex);
        pending_open_paths.push_back(std::move(path));
    }
    app.emit("corvane:open-path", nullptr);
}

std::vector<std::string> take_pending_open_paths() {
    std::lock_guard lock(pending_mutex);
    return std::exchange(pending_open_paths, {});
}

std::optional<std::string> url_to_local_path(const std::string& url) {
    auto path = file_url_to_path(url);
    if (!path) return std::nullopt;
    return to_utf8_lossy(*path);
}

bool handle_exit_request(const AppHandle& app) {
    if (stt::meeting_jobs_active() != 0 && !EXIT_ALLOWED.load(std::memory_order_acquire)) {
        app.emit("corvane:quit-blocked-transcription", nullptr);
        return false;
    }
    SESSION_AUTOSAVE_SUSPENDED.store(true, std::memory_order_release);
    run_if_set(hooks().kill_all_browser_children);
    // Previews started for the person end with the app (their keepers would end them anyway
    // once the app is gone; this ends them now, while the app can still say so).
    if (app.states)
        if (auto servers = app.states->find<dev_server::DevServers>()) dev_server::dev_server_stop_all(*servers);
    run_if_set(hooks().close_remote_sessions);
    if (auto finish = hooks().finish_voice_recording) finish(app);
    run_if_set(hooks().flush_access_log);
    return true;
}

Result<void> restart_as(const AppHandle& app, const std::vector<std::string>& argv) {
    if (!handle_exit_request(app)) return fail("the application is still busy");
    if (auto started = spawn_detached(argv); !started)
        return fail("cannot start {}: {}", argv.empty() ? std::string() : argv.front(), started.error());
    app.shell->exit(0);
    return ok();
}

void handle_open_urls(const AppHandle& app, const std::vector<std::string>& urls) {
    for (const auto& url : urls)
        if (auto path = url_to_local_path(url)) queue_open_path(app, std::move(*path));
}

void handle_window_event(const AppHandle& app, const shell::WindowEvent& event) {
    using Kind = shell::WindowEventKind;
    // A page follows its own window's frame (the saved arrangement, stacking) through these.
    if (event.kind == Kind::moved || event.kind == Kind::resized) {
        app.emit(event.kind == Kind::moved ? "corvane:window-moved" : "corvane:window-resized", nullptr, event.label);
        return;
    }
    if (event.kind != Kind::destroyed && event.kind != Kind::focus_changed) return;

    // The Window menu lists windows and their focus; rebuild it once the change has settled.
    if (auto refresh = hooks().refresh_window_menu_items) {
        try {
            std::thread([app, refresh] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                refresh(app);
            }).detach();
        } catch (const std::system_error& e) {
            diag("window-menu", "refresh thread not started: {}", e.what());
        }
    }
    if (event.kind != Kind::destroyed) return;

    const std::string& label = event.label;
    if (auto state = app.states->find<AppState>()) state->forget_window(label);
    if (auto f = hooks().roster_forget_window) f(label);
    if (auto f = hooks().terminal_close_for_window) f(label);
    if (auto f = hooks().wizard_drop_sessions_for_window) f(label);
    if (auto bridge_state = app.states->find<bridge::BridgeState>()) bridge_state->forget_window(label);
    plugins::close_window_handles(label);
}

void register_lifecycle_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.sync("allow_app_exit", [](const Args&, const CallContext&) -> Result<json> {
        run_if_set(hooks().kill_all_browser_children);
        EXIT_ALLOWED.store(true, std::memory_order_release);
        return json(nullptr);
    });
    table.sync("set_session_autosave_suspended", [](const Args& args, const CallContext&) -> Result<json> {
        bool v = TRY(args.get<bool>("v"));
        SESSION_AUTOSAVE_SUSPENDED.store(v, std::memory_order_release);
        return json(nullptr);
    });
    table.sync("host_os", [](const Args&, const CallContext&) -> Result<json> { return json("linux"); });
    table.sync("take_pending_open_paths", [](const Args&, const CallContext&) -> Result<json> {
        return json(take_pending_open_paths());
    });
}

}  // namespace corvane::app
