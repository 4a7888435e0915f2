#include "app/startup.h"

#include "app/acl.h"
#include "app/app_state.h"
#include "app/command_registry.h"
#include "features/live/passthrough.h"
#include "app/config.h"
#include "app/hooks.h"
#include "app/lifecycle.h"
#include "app/local_files.h"
#include "app/modes.h"
#include "app/plugin_commands.h"
#include "app/setup.h"
#include "app/windows/app_hide.h"
#include "app/wiring.h"
#include "core/log.h"
#include "core/managed_state.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "features/bridge/state.h"
#include "platform/assets/assets.h"
#include "platform/commands/dispatcher.h"
#include "platform/shell/shell.h"

#include <unistd.h>

// The sanitizer builds look for leaks when the process exits, which _Exit skips.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifdef CORVANE_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::app {

namespace {

// Seeds what the bridge knows of the first window before any agent can ask.
std::shared_ptr<bridge::BridgeState> build_bridge_state() {
    auto state = std::make_shared<bridge::BridgeState>();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) state->launch_cwd.set("main", to_utf8_lossy(cwd.native()));
    if (auto last = bridge::read_last_workspace()) state->workspace_root.set("main", *last);
    return state;
}

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
#ifdef CORVANE_LEAK_CHECK_AT_EXIT
    // Checked here, where the windows' state and the running services still hold what they use;
    // a leak found ends the process with the leak checker's own failure status.
    __lsan_do_leak_check();
#endif
    // Detached service threads may still be running; skip static destructors they could race.
    std::_Exit(status);
}

}  // namespace

int run(int argc, char** argv) {
    // A closed pipe (an agent that went away, the driver's peer) is an error to handle, not a
    // reason for the kernel to kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);
    if (const ModeEntry* mode = select_mode(args)) return mode->run(args);

    install_feature_hooks();
    hooks().install_app_hide_observers = windows::install_app_hide_observers;
    const Hooks& h = hooks();
    if (h.augment_path) h.augment_path();
    if (h.ensure_run_wrapper) (void)h.ensure_run_wrapper();  // a stale wrapper is not worth stopping for
    if (h.reap_orphan_ptys) h.reap_orphan_ptys();

    auto bridge_state = build_bridge_state();
    if (h.start_bridge) {
        if (auto port = h.start_bridge(bridge_state)) diag("mcp-bridge", "listening on 127.0.0.1:{}", *port);
        else diag("mcp-bridge", "failed to start: {}", port.error());
    }

    // The context comes first: the window shell is built from it.
    AppConfig config = create_config_on_large_stack();
    shell::ShellOptions shell_options;
    shell_options.window_icon = config.window_icon;
    shell_options.resolve_page = [](std::string_view path) -> std::optional<shell::PageAsset> {
        auto asset = assets::resolve_request(assets::embedded_assets(), path);
        if (!asset) return std::nullopt;
        return shell::PageAsset{std::move(asset->bytes), std::move(asset->content_type)};
    };
    auto states = std::make_shared<ManagedState>();
    shell_options.allow_local_file = [states](std::string_view label, const std::string& canonical) {
        return local_file_allowed(*states, label, canonical);
    };
    auto shell = shell::make_shell(std::move(shell_options));
    if (!shell) {
        std::fprintf(stderr, "corvane: %s\n", shell.error().c_str());
        return 1;
    }
    states->manage(std::make_shared<AppState>());
    manage_feature_state(*states);
    AppHandle app{shell->get(), states.get()};
    auto command_table = build_command_table();
    // Paired devices reach a fixed few of the same commands through the live channel.
    live::passthrough::set_command_table(command_table);
    commands::Dispatcher dispatcher(command_table, app, runtime());
    commands::Dispatcher plugin_dispatcher(plugins::build_plugin_table(), app, runtime());

    shell::Handlers handlers;
    handlers.on_command = [&dispatcher, &plugin_dispatcher](shell::CommandCall call, shell::Reply reply) {
        // Each window has one webview, labelled like the window.
        auto grant = acl::decide(acl::authority(), call.name, call.window, call.window, acl::CallOrigin{call.local_origin});
        if (!grant) return reply(Failure(grant.error()));
        (grant->plugin_command ? plugin_dispatcher : dispatcher).handle(std::move(call), std::move(reply));
    };
    handlers.on_window_event = [app](const shell::WindowEvent& e) { handle_window_event(app, e); };
    handlers.on_exit_requested = [app] { return handle_exit_request(app); };
    handlers.on_open_urls = [app](const std::vector<std::string>& urls) { handle_open_urls(app, urls); };
    handlers.on_menu_event = [app](const std::string& id) {
        if (hooks().on_menu_event) hooks().on_menu_event(app, id);
    };
    handlers.on_tray_click = [app](const std::string& button) {
        if (hooks().on_tray_click) hooks().on_tray_click(app, button);
    };
    handlers.on_ready = [app, bridge_state]() -> Result<void> {
        if (auto setup = run_setup(app, bridge_state); !setup) return fail("Failed to setup app: {}", setup.error());
        return ok();
    };
    handlers.describe_commands = [&dispatcher] {
        json out = json::object();
        for (const auto& [name, mode] : dispatcher.table().modes()) out[name] = commands::mode_name(mode);
        return out;
    };

    auto status = (*shell)->run(std::move(handlers), config.windows);
    if (!status) {
        std::fprintf(stderr, "corvane: %s\n", status.error().c_str());
        end_process(1);
    }
    // The exit was allowed and the windows are gone: nothing reads the print pages and other
    // scratch files any more, and runs must not pile their folders up in the temporary folder.
    remove_private_scratch_dir();
    end_process(*status);
}

}  // namespace corvane::app
