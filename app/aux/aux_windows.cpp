#include "app/aux/aux_windows.h"

#include "core/process.h"
#include "platform/commands/command_table.h"

#include <cstdlib>

namespace corvane::app::aux {

namespace {

constexpr std::string_view kDefaultWebApp = "https://corvane.app/";

// Creation runs on the main loop; the command has answered by then, so a window that cannot be
// made is not reported.
void create_on_main(const AppHandle& app, shell::WindowSpec spec) {
    app.shell->post_to_main([app, spec = std::move(spec)] { (void)app.shell->create_window(spec); });
}

bool exists(const AppHandle& app, std::string_view label) { return app.shell->window(label).has_value(); }

// xdg-open reads any argument that begins with "-" as an option of its own; the same file
// named from the current folder cannot be mistaken for one.
std::string as_operand(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

}  // namespace

shell::WindowSpec aside_spec() {
    shell::WindowSpec spec;
    spec.label = std::string(kAsideLabel);
    spec.page = "aside.html";
    spec.title = "Aside";
    spec.width = 560;
    spec.height = 460;
    spec.min_width = 300;
    spec.min_height = 40;
    spec.decorations = false;
    return spec;
}

shell::WindowSpec browser_spec() {
    shell::WindowSpec spec;
    spec.label = std::string(kBrowserLabel);
    spec.page = "browser-window.html";
    spec.title = "Corvane — AI Browser";
    spec.width = 960;
    spec.height = 720;
    spec.min_width = 420;
    spec.min_height = 320;
    return spec;
}

std::string web_app_address() {
    const char* set = std::getenv("CORVANE_WEB_APP_URL");
    return set && *set ? std::string(set) : std::string(kDefaultWebApp);
}

std::string sign_in_address() { return web_app_address() + "?auth=login"; }

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.sync("open_aside_window", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        if (exists(ctx.app, kAsideLabel)) {
            (void)ctx.app.shell->show_window(kAsideLabel);
            (void)ctx.app.shell->focus_window(kAsideLabel);
            // A minimized question comes back: the main windows drop their reminder of it.
            ctx.app.emit("aside:dismissed", nullptr);
            return nullptr;
        }
        create_on_main(ctx.app, aside_spec());
        return nullptr;
    });

    table.sync("aside_hide", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        if (!exists(ctx.app, kAsideLabel)) return fail("no aside window");
        TRY(ctx.app.shell->hide_window(kAsideLabel));
        return nullptr;
    });

    table.sync("aside_close", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        // Destroyed, not asked to close: the page has no say.
        if (exists(ctx.app, kAsideLabel)) TRY(ctx.app.shell->destroy_window(kAsideLabel));
        ctx.app.emit("aside:dismissed", nullptr);
        return nullptr;
    });

    table.sync("open_browser_window", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        if (exists(ctx.app, kBrowserLabel)) {
            (void)ctx.app.shell->focus_window(kBrowserLabel);
            return nullptr;
        }
        create_on_main(ctx.app, browser_spec());
        return nullptr;
    });

    table.sync("close_print_window", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        if (exists(ctx.app, kPrintLabel)) (void)ctx.app.shell->destroy_window(kPrintLabel);
        return nullptr;
    });

    table.sync("open_print_preview", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("pdfPath"));
        if (auto started = spawn_detached({"xdg-open", as_operand(path)}); !started)
            return fail("Failed to open PDF in Preview.app: {}", started.error());
        return nullptr;
    });

    table.sync("open_auth_window", [](const Args&, const CallContext&) -> Result<ordered_json> {
        TRY(spawn_detached({"xdg-open", sign_in_address()}));
        return nullptr;
    });
}

}  // namespace corvane::app::aux
