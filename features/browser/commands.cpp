#include "features/browser/browser.h"

#include "features/browser/control.h"
#include "features/browser/operations.h"
#include "features/browser/page_rules.h"
#include "features/browser/session.h"
#include "features/browser_gate/browser_gate.h"

namespace corvane::browser {
namespace {

using commands::Args;
using commands::CallContext;


Result<ordered_json> answer_null(const Result<void>& done) {
    if (!done) return fail(done.error());
    return ordered_json(nullptr);
}

std::uint32_t size_or(std::optional<std::uint64_t> value, std::uint32_t fallback) {
    return value && *value > 0 && *value <= 16384 ? static_cast<std::uint32_t>(*value) : fallback;
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.blocking("agent_browser_start", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto url = TRY(args.get<std::string>("url"));
        auto key = TRY(args.opt<std::string>("key"));
        auto width = TRY(args.opt<std::uint64_t>("width"));
        auto height = TRY(args.opt<std::uint64_t>("height"));
        return answer_null(agent_browser_start(ctx.app, normalize_url(url), key, size_or(width, 1280), size_or(height, 800)));
    });
    table.blocking("agent_browser_stop", [](const Args&, const CallContext&) -> Result<ordered_json> {
        stop_slot(active_session_slot());
        return ordered_json(nullptr);
    });
    table.blocking("agent_browser_stop_key", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto key = TRY(args.get<std::string>("key"));
        stop_slot(slot_for(key));
        return ordered_json(nullptr);
    });
    table.blocking("agent_browser_set_active", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        set_active_key(TRY(args.get<std::string>("key")));
        return ordered_json(nullptr);
    });
    table.blocking("agent_browser_status", [](const Args&, const CallContext&) -> Result<ordered_json> {
        std::string key = current_active_key();
        auto session = slot_for(key)->peek();
        ordered_json status = ordered_json::object();
        status["key"] = key;
        status["running"] = session != nullptr;
        status["recording"] = session && session->recording();
        return status;
    });
    table.blocking("agent_browser_new_tab", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto url = TRY(args.opt<std::string>("url"));
        return ordered_json(TRY(agent_browser_new_tab(ctx.app, url.value_or(""))));
    });
    table.blocking("agent_browser_switch_tab", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto id = TRY(args.get<std::uint32_t>("tabId"));
        return answer_null(agent_browser_switch_tab(ctx.app, id));
    });
    table.blocking("agent_browser_close_tab", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto id = TRY(args.get<std::uint32_t>("tabId"));
        return answer_null(agent_browser_close_tab(ctx.app, id));
    });
    table.blocking("agent_browser_list_tabs", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return tabs_json(agent_browser_list_tabs());
    });
    table.blocking("agent_browser_tabs_for_key", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return tabs_json(tabs_for_key(TRY(args.get<std::string>("key"))));
    });
    table.blocking("agent_browser_load_tabs", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto urls = TRY(args.get<std::vector<std::string>>("urls"));
        auto active = TRY(args.opt<std::uint64_t>("activeIndex"));
        std::vector<std::uint32_t> ids;
        for (const auto& url : urls) ids.push_back(TRY(agent_browser_new_tab(ctx.app, url)));
        if (active && *active < ids.size()) TRY(agent_browser_switch_tab(ctx.app, ids[*active]));
        return tabs_json(agent_browser_list_tabs());
    });
    table.blocking("agent_browser_record_start", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(args.opt<std::string>("path"));
        auto fps = TRY(args.opt<std::uint32_t>("fps"));
        return ordered_json(TRY(agent_browser_record_start(ctx.app, path, fps)));
    });
    table.blocking("agent_browser_record_stop", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        return ordered_json(TRY(agent_browser_record_stop(ctx.app)));
    });
    table.blocking("agent_browser_relay_frame", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto since = TRY(args.opt<std::uint64_t>("since"));
        return relay_frame_json(agent_browser_relay_frame(since.value_or(0)));
    });
    table.blocking("agent_browser_selection", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return ordered_json(TRY(agent_browser_selection()));
    });
    table.blocking("agent_browser_select_all", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return answer_null(agent_browser_select_all());
    });

    table.sync("browser_control_get", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return control_json(arbiter().get());
    });
    table.sync("browser_control_release", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        arbiter().human_release(ctx.app);
        return ordered_json(nullptr);
    });
    table.blocking("browser_control_take", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        arbiter().human_take(ctx.app);
        (void)mcp_stop_ai_timers();
        return ordered_json(nullptr);
    });
    table.blocking("browser_control_cancel_ai", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        arbiter().human_cancel_ai(ctx.app);
        (void)mcp_stop_ai_timers();
        return ordered_json(nullptr);
    });
}

void install_bridge_operations() {
    browser_gate::BrowserOperations ops;
    ops.open = [](const AppHandle& app, const std::string& url, std::uint32_t w, std::uint32_t h) {
        return mcp_open(app, url, w, h);
    };
    ops.navigate = mcp_navigate;
    ops.current_url = []() -> Result<browser_gate::PageUrl> {
        auto page = TRY(mcp_current_url());
        return browser_gate::PageUrl{page.url, page.title};
    };
    ops.screenshot = mcp_screenshot;
    ops.screenshot_full = mcp_screenshot_full;
    ops.read = mcp_read;
    ops.click = mcp_click;
    ops.click_text = mcp_click_text;
    ops.type = mcp_type;
    ops.key = mcp_key;  // agents' keys never ask the person's check
    ops.scroll = mcp_scroll;
    ops.hover = mcp_hover;
    ops.right_click = mcp_right_click;
    ops.drag = mcp_drag;
    ops.back = agent_browser_back;
    ops.forward = agent_browser_forward;
    ops.reload = agent_browser_reload;
    ops.close = mcp_close;
    ops.wait_for = mcp_wait_for;
    ops.extract = mcp_extract;
    ops.save_page = mcp_save_page;
    ops.eval = mcp_eval;
    ops.dialog = mcp_dialog;
    ops.new_tab = [](const AppHandle& app, const std::string& url) -> Result<std::uint64_t> {
        return std::uint64_t{TRY(agent_browser_new_tab(app, url))};
    };
    ops.switch_tab = agent_browser_switch_tab;
    ops.close_tab = agent_browser_close_tab;
    ops.list_tabs = []() -> Result<json> { return json(tabs_json(agent_browser_list_tabs())); };
    ops.record_start = [](const AppHandle& app, std::optional<std::uint32_t> fps) {
        return agent_browser_record_start(app, std::nullopt, fps);
    };
    ops.record_stop = agent_browser_record_stop;
    ops.ai_acquire = [](const AppHandle& app, std::string_view task) { return ai_acquire(app, task); };
    ops.ai_release = [](const AppHandle& app) { arbiter().ai_release(app); };
    browser_gate::set_browser_operations(std::move(ops));
}

}  // namespace corvane::browser
