#include "app/setup.h"

#include "app/hooks.h"
#include "core/log.h"
#include "core/runtime.h"
#include "features/bridge/state.h"

#include <atomic>

namespace corvane::app {

namespace {

// The assistant scheduler runs at most once per process, however often setup is entered.
std::atomic<bool> scheduler_started{false};

void report_unpack(const char* tag, const char* what, const Result<UnpackReport>& report) {
    if (report) diag(tag, "unpacked {} {} → {}", report->count, what, report->destination);
    else diag(tag, "unpack error: {}", report.error());
}

}  // namespace

Result<void> run_setup(const AppHandle& app, std::shared_ptr<bridge::BridgeState> bridge_state) {
    const Hooks& h = hooks();

    set_app_handle(app);
    bridge_state->set_app(app);
    app.states->manage(bridge_state);
    if (h.register_neighbour_state) h.register_neighbour_state(*app.states);

    if (h.unpack_starter_skills) report_unpack("starter_skills", "files", h.unpack_starter_skills(app));
    if (h.install_claude_stop_hook)
        if (auto installed = h.install_claude_stop_hook(); !installed)
            diag("cli-done-hook", "install failed: {}", installed.error());
    if (h.start_cli_done_watch) h.start_cli_done_watch(app);
    if (h.start_live_server) h.start_live_server(app);
    if (h.start_presence_flusher) h.start_presence_flusher();
    if (h.run_assistant_scheduler && !scheduler_started.exchange(true))
        runtime().spawn([app, run = h.run_assistant_scheduler] { run(app); });
    if (h.spawn_meeting_monitor) h.spawn_meeting_monitor(app);
    if (h.unpack_starter_profiles) report_unpack("starter_profiles", "profiles", h.unpack_starter_profiles(app));

    // The press-and-hold accent popup is a macOS keyboard setting; Linux input methods have no
    // such switch, so there is nothing to turn off here.

    if (h.install_app_hide_observers) h.install_app_hide_observers(app);
    if (h.install_app_menu) TRY(h.install_app_menu(app));
    if (h.refresh_window_menu_items) h.refresh_window_menu_items(app);
    if (h.install_tray)
        if (auto installed = h.install_tray(app); !installed) diag("tray", "install failed: {}", installed.error());
    return ok();
}

}  // namespace corvane::app
