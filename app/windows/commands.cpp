#include "app/windows/commands.h"

#include "app/app_state.h"
#include "app/windows/claims.h"
#include "app/windows/layouts.h"
#include "app/windows/main_windows.h"
#include "app/windows/recent.h"
#include "app/windows/stacking.h"
#include "platform/lid/lid.h"

namespace corvane::app::windows {

using commands::Args;
using commands::CallContext;

namespace {

const ordered_json kNull = nullptr;

void register_main_window_commands(commands::CommandTable& table) {
    table.sync("open_empty_new_window", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto inherit = TRY(args.opt<bool>("inheritRect"));
        auto dark = TRY(args.opt<bool>("dark"));
        auto opener = TRY(args.opt<std::string>("openerLabel"));
        TRY(open_empty_new_window(ctx.app, inherit.value_or(false), dark, opener));
        return kNull;
    });

    table.sync("open_workspace_in_new_window", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        auto inherit = TRY(args.opt<bool>("inheritRect"));
        auto dark = TRY(args.opt<bool>("dark"));
        TRY(open_workspace_in_new_window(ctx.app, workspace, inherit.value_or(false), dark));
        return kNull;
    });

    table.sync("take_new_window_workspace", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto label = TRY(args.get<std::string>("label"));
        auto workspace = take_new_window_workspace(label);
        return workspace ? ordered_json(*workspace) : kNull;
    });

    table.sync("reveal_new_window", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        bool stack = TRY(args.get<bool>("stack"));
        reveal_new_window(ctx.app, ctx.window, stack);
        return kNull;
    });

    table.sync("list_corvane_windows", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        return list_corvane_windows(ctx.app);
    });

    table.sync("focus_window", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(args.get<std::string>("label"));
        if (!ctx.app.shell->window(label)) return fail("window not found: {}", label);
        (void)ctx.app.shell->set_minimized(label, false);
        (void)ctx.app.shell->show_window(label);
        TRY(ctx.app.shell->focus_window(label));
        return kNull;
    });

    table.sync("request_close_window", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(args.get<std::string>("label"));
        if (!ctx.app.shell->window(label)) return fail("window not found: {}", label);
        ctx.app.emit("corvane:request-close", nullptr, label);
        return kNull;
    });
}

void register_claim_commands(commands::CommandTable& table) {
    table.sync("claim_workspace_for_window", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("workspacePath"));
        TRY(claim_workspace_for_window(ctx.app, ctx.state<AppState>(), ctx.window, path));
        return kNull;
    });

    table.sync("release_workspace_from_window", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(args.opt<std::string>("workspacePath"));
        release_workspace_from_window(ctx.app, ctx.state<AppState>(), ctx.window, path);
        return kNull;
    });

    table.sync("set_open_tabs_for_window", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto tabs = TRY(args.get<std::vector<OpenTabRef>>("tabs"));
        set_open_tabs_for_window(ctx.app, ctx.state<AppState>(), ctx.window, std::move(tabs));
        return kNull;
    });
}

void register_recent_commands(commands::CommandTable& table) {
    table.sync("recent_workspaces_read", [](const Args&, const CallContext&) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& entry : recent_workspaces_read()) out.push_back(write_record(entry));
        return out;
    });

    table.sync("recent_workspaces_write", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto entries = TRY(args.get<std::vector<RecentEntry>>("entries"));
        TRY(recent_workspaces_write(entries));
        return kNull;
    });
}

void register_stacking_commands(commands::CommandTable& table) {
    table.sync("stack_windows_at", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto anchor = TRY(args.get<std::string>("anchorLabel"));
        return TRY(stack_windows_at(ctx.app, anchor));
    });

    table.sync("cascade_windows_from", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto anchor = TRY(args.get<std::string>("anchorLabel"));
        auto step = TRY(args.opt<int32_t>("stepPx"));
        return TRY(cascade_windows_from(ctx.app, anchor, step));
    });

    table.sync("move_window_out_of_stack", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(args.get<std::string>("label"));
        TRY(move_window_out_of_stack(ctx.app, label));
        return kNull;
    });

    table.sync("set_window_auto_stack", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        bool enabled = TRY(args.get<bool>("enabled"));
        ctx.state<AppState>().auto_stack.store(enabled);
        return kNull;
    });
}

void register_layout_commands(commands::CommandTable& table) {
    table.sync("save_window_layout", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto name = TRY(args.get<std::string>("name"));
        TRY(save_window_layout(ctx.app, ctx.state<AppState>(), name));
        return kNull;
    });

    table.sync("restore_window_layout", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto name = TRY(args.get<std::string>("name"));
        auto mode = TRY(args.get<std::string>("mode"));
        return TRY(restore_window_layout(ctx.app, ctx.state<AppState>(), name, mode));
    });

    table.sync("delete_window_layout", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto name = TRY(args.get<std::string>("name"));
        TRY(delete_window_layout(name));
        return kNull;
    });

    table.sync("list_window_layouts", [](const Args&, const CallContext&) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& layout : read_window_layouts_file().layouts) out.push_back(write_record(layout));
        return out;
    });

    table.sync("audio_is_clamshell", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return lid::is_clamshell();
    });
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    register_main_window_commands(table);
    register_claim_commands(table);
    register_recent_commands(table);
    register_stacking_commands(table);
    register_layout_commands(table);
}

}  // namespace corvane::app::windows
