#include "features/browser/panel_commands.h"

#include "features/browser/input.h"
#include "features/browser/navigation.h"
#include "features/browser/operations.h"

namespace corvane::browser {
namespace {

using commands::Args;
using commands::CallContext;

Result<ordered_json> null_or_error(const Result<void>& done) {
    if (!done) return fail(done.error());
    return ordered_json(nullptr);
}

}  // namespace

void register_panel_commands(commands::CommandTable& table) {
    table.blocking("agent_browser_navigate", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto url = TRY(args.get<std::string>("url"));
        return null_or_error(agent_browser_navigate(url));
    });
    table.blocking("agent_browser_back", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return null_or_error(agent_browser_back());
    });
    table.blocking("agent_browser_forward", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return null_or_error(agent_browser_forward());
    });
    table.blocking("agent_browser_reload", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return null_or_error(agent_browser_reload());
    });
    table.blocking("agent_browser_resize", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto width = TRY(args.get<std::uint32_t>("width"));
        auto height = TRY(args.get<std::uint32_t>("height"));
        return null_or_error(agent_browser_resize(width, height));
    });
    table.blocking("agent_browser_zoom", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto factor = TRY(args.get<double>("factor"));
        return null_or_error(agent_browser_zoom(factor));
    });

    table.blocking("agent_browser_click", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto x = TRY(args.get<double>("x"));
        auto y = TRY(args.get<double>("y"));
        return null_or_error(agent_browser_click(x, y));
    });
    table.blocking("agent_browser_mouse", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto kind = TRY(args.get<std::string>("kind"));
        auto x = TRY(args.get<double>("x"));
        auto y = TRY(args.get<double>("y"));
        return null_or_error(agent_browser_mouse(kind, x, y));
    });
    table.blocking("agent_browser_move", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto x = TRY(args.get<double>("x"));
        auto y = TRY(args.get<double>("y"));
        return ordered_json(TRY(agent_browser_move(x, y)));
    });
    table.blocking("agent_browser_scroll", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto x = TRY(args.get<double>("x"));
        auto y = TRY(args.get<double>("y"));
        auto dx = TRY(args.get<double>("dx"));
        auto dy = TRY(args.get<double>("dy"));
        auto modifiers = TRY(args.get<std::int64_t>("modifiers"));
        return null_or_error(agent_browser_scroll(x, y, dx, dy, modifiers));
    });
    table.blocking("agent_browser_type", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto text = TRY(args.get<std::string>("text"));
        return null_or_error(agent_browser_type(text));
    });
    table.blocking("agent_browser_key", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto key = TRY(args.get<std::string>("key"));
        return null_or_error(agent_browser_key(key));
    });
    table.blocking("agent_browser_ime_replace", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto back = TRY(args.get<std::uint32_t>("back"));
        auto text = TRY(args.get<std::string>("text"));
        return null_or_error(agent_browser_ime_replace(back, text));
    });
}

}  // namespace corvane::browser
