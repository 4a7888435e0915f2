#include "app/tray/tray.h"

#include "app/hooks.h"
#include "app/menus/labels.h"
#include "app/tray/icons.h"
#include "core/log.h"
#include "features/meeting_detect/meeting_detect.h"
#include "platform/commands/command_table.h"

#include <algorithm>

namespace corvane::app::tray {

TrayState& tray_state(const AppHandle& app) {
    // First registration wins, so every caller shares the one made first.
    if (!app.states->find<TrayState>()) app.states->manage(std::make_shared<TrayState>());
    return app.states->get<TrayState>();
}

TrayLabels tray_labels(std::string_view lang) {
    return {menus::menu_label(lang, "tray_show"), menus::menu_label(lang, "tray_tooltip"),
            menus::menu_label(lang, "quit_corvane")};
}

shell::TrayModel build_tray_model(const TrayLabels& labels) {
    shell::TrayModel model;
    model.id = std::string(kTrayId);
    model.tooltip = labels.tooltip;
    shell::MenuItem show;
    show.id = std::string(kShowItemId);
    show.label = labels.show;
    shell::MenuItem separator;
    separator.separator = true;
    shell::MenuItem quit;
    quit.id = std::string(kQuitItemId);
    quit.label = labels.quit;
    model.menu = {show, separator, quit};
    model.icon = idle_icon();
    return model;
}

Result<void> install_tray(const AppHandle& app, const TrayLabels& labels) {
    if (!app.shell) return fail("no window shell");
    app.shell->set_tray(build_tray_model(labels));
    return ok();
}

namespace {

// "Open Corvane" brings a main window forward when there is one (the card and other helper
// windows are not what the user asks for), else whichever window is open.
void bring_window_forward(const AppHandle& app) {
    auto windows = app.shell->windows();
    if (windows.empty()) return;
    auto it = std::find_if(windows.begin(), windows.end(), [](const shell::WindowInfo& w) {
        return w.label.rfind("main", 0) == 0;
    });
    const std::string& label = (it != windows.end() ? *it : windows.front()).label;
    (void)app.shell->set_minimized(label, false);
    (void)app.shell->show_window(label);
    (void)app.shell->focus_window(label);
}

}  // namespace

void handle_tray_event(const AppHandle& app, const std::string& event) {
    if (event == "left") {
        // The pointer is where the click happened: the icon, or the menu entry standing in for it.
        if (auto cursor = app.shell->cursor_position()) {
            auto& state = tray_state(app);
            std::lock_guard lock(state.mutex);
            state.anchor = PointF{static_cast<double>(cursor->x), static_cast<double>(cursor->y)};
        }
        toggle_popover(app);
        return;
    }
    if (event == kShowItemId) bring_window_forward(app);
}

void show_popover(const AppHandle& app) {
    app.shell->post_to_main([app] { show_popover_main(app); });
}

void toggle_popover(const AppHandle& app) {
    app.shell->post_to_main([app] {
        auto card = app.shell->window(kCardLabel);
        if (card && card->visible) {
            (void)app.shell->hide_window(kCardLabel);
            return;
        }
        show_popover_main(app);
    });
}

void show_popover_main(const AppHandle& app) {
    if (app.shell->window(kCardLabel)) {
        position_popover(app, kCardLabel);
        (void)app.shell->show_window(kCardLabel);
        app.emit("corvane:tray-shown", nullptr);
        return;
    }
    shell::WindowSpec spec;
    spec.label = std::string(kCardLabel);
    spec.page = std::string(kCardPage);
    spec.title = "Corvane";
    spec.width = static_cast<int>(kCardWidth);
    spec.height = static_cast<int>(kCardHeight);
    spec.resizable = false;
    spec.decorations = false;
    spec.always_on_top = true;
    // A panel, not a window of its own in the task bar.
    spec.skip_taskbar = true;
    // Hidden until placed, so it never flashes up somewhere else first.
    spec.visible = false;
    if (!app.shell->create_window(spec)) return;
    // The page starts its own auto-hide timer when it loads, so no "shown" event here.
    position_popover(app, kCardLabel);
    (void)app.shell->show_window(kCardLabel);
}

void position_popover(const AppHandle& app, std::string_view label) {
    auto& state = tray_state(app);
    PlacementInput input;
    input.card_moved = state.card_moved.load();
    {
        std::lock_guard lock(state.mutex);
        input.anchor = state.anchor;
    }
    // An AppIndicator never says where its icon is, so the remembered click is the anchor.
    input.monitors = app.shell->monitors();
    input.cursor = app.shell->cursor_position();
    auto placement = place_card(input);
    if (!placement) return;
    (void)app.shell->set_window_position(label, placement->x, placement->y);
    trace(placement_trace(*placement));
}

void trace(std::string_view message) { debug_log(std::string("[tray] ").append(message)); }

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.sync("tray_request_record", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        bool start = TRY(args.get<bool>("start"));
        const char* label = meeting_detect::MEETING_ON.load() ? "meeting" : "memo";
        ctx.app.emit(start ? "corvane:voice-record-start" : "corvane:voice-record-stop",
                     json{{"file_path", nullptr}, {"label", label}});
        return nullptr;
    });

    table.sync("tray_popover_hide", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        if (ctx.app.shell->window(kCardLabel)) (void)ctx.app.shell->hide_window(kCardLabel);
        return nullptr;
    });

    table.sync("tray_card_moved", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        tray_state(ctx.app).card_moved = true;
        return nullptr;
    });

    table.sync("voice_state_publish", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        bool recording = TRY(args.get<bool>("recording"));
        auto elapsed = TRY(args.opt<uint64_t>("elapsedMs"));
        // Whether the memo is paused, when the page that runs it says so.
        auto paused = TRY(args.opt<bool>("paused"));
        json payload{{"recording", recording}, {"elapsedMs", elapsed ? json(*elapsed) : json(nullptr)}};
        if (paused) payload["paused"] = *paused;
        ctx.app.emit("corvane:voice-state", payload);
        return nullptr;
    });
}

void install_hooks(Hooks& hooks) {
    hooks.install_tray = [](const AppHandle& app) {
        return install_tray(app, tray_labels(menus::initial_menu_lang()));
    };
    hooks.on_tray_click = [](const AppHandle& app, const std::string& event) { handle_tray_event(app, event); };
}

}  // namespace corvane::app::tray
