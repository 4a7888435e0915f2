#include "app/plugin_commands.h"

#include "app/acl.h"
#include "app/app_state.h"
#include "app/config.h"
#include "app/lifecycle.h"
#include "app/updater_commands.h"
#include "core/paths.h"
#include "features/file_ops/file_ops.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <utility>

namespace corvane::app::plugins {

namespace {

using commands::Args;
using commands::CallContext;
using shell::DialogKind;
using shell::DialogRequest;


Result<std::vector<shell::FileFilter>> filters_of(const Args& options) {
    std::vector<shell::FileFilter> filters;
    auto value = TRY(options.opt<json>("filters"));
    if (!value) return filters;
    auto bad = [&] {
        return fail("invalid args `filters` for command `{}`: expected a sequence of {{name, extensions}}", options.command());
    };
    if (!value->is_array()) return bad();
    for (const auto& item : *value) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) return bad();
        shell::FileFilter filter{item["name"].get<std::string>(), {}};
        const json& extensions = item.value("extensions", json::array());
        if (!extensions.is_array()) return bad();
        for (const auto& extension : extensions) {
            if (!extension.is_string()) return bad();
            std::string text = extension.get<std::string>();
            if (!text.empty() && text.front() == '.') text.erase(0, 1);
            filter.extensions.push_back(std::move(text));
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

Result<DialogRequest> file_request(const Args& args, DialogKind kind) {
    auto options = TRY(options_of(args));
    DialogRequest request;
    request.kind = kind;
    request.title = TRY(options.opt<std::string>("title")).value_or("");
    request.default_path = TRY(options.opt<std::string>("defaultPath"));
    request.filters = TRY(filters_of(options));
    request.can_create_directories = TRY(options.opt<bool>("canCreateDirectories")).value_or(true);
    if (kind == DialogKind::open) {
        request.directory = TRY(options.opt<bool>("directory")).value_or(false);
        request.multiple = TRY(options.opt<bool>("multiple")).value_or(false);
    }
    return request;
}

// The button sets a message box can have, as the plugin's client names them.
Result<std::vector<std::string>> buttons_of(const Args& args) {
    auto value = TRY(args.opt<json>("buttons"));
    auto bad = [&] {
        return fail("invalid args `buttons` for command `{}`: expected Ok, OkCancel, YesNo, YesNoCancel, "
                    "{{OkCustom}}, {{OkCancelCustom}} or {{YesNoCancelCustom}}",
                    args.command());
    };
    if (!value) {
        // The older form: custom labels for an Ok or an Ok and Cancel box.
        auto ok = TRY(args.opt<std::string>("okButtonLabel"));
        auto cancel = TRY(args.opt<std::string>("cancelButtonLabel"));
        if (cancel) return std::vector<std::string>{ok.value_or("Ok"), *cancel};
        return std::vector<std::string>{ok.value_or("Ok")};
    }
    if (value->is_string()) {
        auto name = value->get<std::string>();
        if (name == "Ok") return std::vector<std::string>{"Ok"};
        if (name == "OkCancel") return std::vector<std::string>{"Ok", "Cancel"};
        if (name == "YesNo") return std::vector<std::string>{"Yes", "No"};
        if (name == "YesNoCancel") return std::vector<std::string>{"Yes", "No", "Cancel"};
        return bad();
    }
    if (!value->is_object() || value->size() != 1) return bad();
    // Through the object's own iterator: the proxy items() yields is a temporary, and a binding
    // to what it points at would outlive it.
    auto only = value->begin();
    const std::string& kind = only.key();
    const auto& labels = only.value();
    std::vector<std::string> out;
    if (kind == "OkCustom" && labels.is_string()) return std::vector<std::string>{labels.get<std::string>()};
    size_t expected = kind == "OkCancelCustom" ? 2 : kind == "YesNoCancelCustom" ? 3 : 0;
    if (!expected || !labels.is_array() || labels.size() != expected) return bad();
    for (const auto& label : labels) {
        if (!label.is_string()) return bad();
        out.push_back(label.get<std::string>());
    }
    return out;
}

}  // namespace

// The calling window, or the one the call names when the tables give it the same command: a
// window may close or title another only where that window could do it to itself.
Result<std::string> target_window(const Args& args, const CallContext& ctx, std::string_view key) {
    auto named = TRY(args.opt<std::string>("label"));
    if (!named || *named == ctx.window) return ctx.window;
    if (!acl::decide(acl::authority(), key, *named, *named, acl::CallOrigin{true}))
        return fail("Command {} not allowed by ACL for window {}", key, *named);
    return *named;
}

namespace {

Result<std::string> emit_target(const Args& args) {
    auto target = TRY(args.value("target"));
    if (target.is_string()) return target.get<std::string>();
    auto bad = [&] {
        return fail("invalid args `target` for command `{}`: expected a label or {{kind, label}}", args.command());
    };
    if (!target.is_object() || !target.contains("kind") || !target["kind"].is_string()) return bad();
    auto kind = target["kind"].get<std::string>();
    if (kind == "Any") return std::string(shell::kAllWindows);
    if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
        if (!target.contains("label") || !target["label"].is_string()) return bad();
        return target["label"].get<std::string>();
    }
    return bad();
}

Result<std::string> event_name(const Args& args) {
    auto name = TRY(args.get<std::string>("event"));
    if (!valid_event_name(name))
        return fail("invalid event name `{}`: use letters, digits and - / : _ only", name);
    return name;
}

void register_dialogs(commands::CommandTable& table) {
    // Dialogs wait for a person; they answer when the dialog closes and hold no thread meanwhile.
    auto add = [&table](std::string name, Result<DialogRequest> (*parse)(const Args&)) {
        table.async(name, [parse](const Args& args, const CallContext& ctx, commands::Answer answer) {
            auto request = parse(args);
            if (!request) return answer(Failure(request.error()));
            ctx.app.shell->show_dialog(ctx.window, *request,
                                       [request = *request, answer](shell::DialogAnswer chosen) {
                                           answer(dialog_result(request, chosen));
                                       });
        });
    };
    add("plugin:dialog|open", open_request);
    add("plugin:dialog|save", save_request);
    add("plugin:dialog|message", message_request);
}

void register_opener(commands::CommandTable& table) {
    table.sync("plugin:opener|open_url", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        constexpr std::string_view key = "plugin:opener|open_url";
        auto url = TRY(args.get<std::string>("url"));
        // Naming the program to open it with would let a page start any program.
        if (TRY(args.opt<std::string>("with"))) return fail("opening a URL with a chosen program is not supported");
        auto grant = TRY(acl::decide(acl::authority(), key, ctx.window, ctx.window, acl::CallOrigin{true}));
        if (!acl::url_allowed(acl::authority(), "opener", grant.scope_ids, url))
            return fail("Not allowed to open url {}", url);
        TRY(file_ops::open_external(url));
        return nullptr;
    });
    table.blocking("plugin:opener|reveal_item_in_dir", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        std::vector<std::string> paths;
        if (auto many = TRY(args.opt<std::vector<std::string>>("paths"))) paths = std::move(*many);
        else paths.push_back(TRY(args.get<std::string>("path")));
        for (const auto& path : paths) TRY(file_ops::show_in_finder_blocking(path));
        return nullptr;
    });
}

void register_process(commands::CommandTable& table) {
    table.sync("plugin:process|exit", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto code = TRY(args.opt<int32_t>("code")).value_or(0);
        // The same checks as any other exit: work that must not be lost can still hold it.
        if (!handle_exit_request(ctx.app)) return fail("exit refused: the application is still busy");
        ctx.app.shell->exit(code);
        return nullptr;
    });
}

void register_events(commands::CommandTable& table) {
    table.sync("plugin:event|emit", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto name = TRY(event_name(args));
        ctx.app.emit(name, TRY(args.opt<json>("payload")).value_or(json(nullptr)));
        return nullptr;
    });
    // The shell hands every event to every page (ipc.ts sorts them out), so a listener needs no
    // native record: the id is what the plugin's client keeps to unlisten with.
    table.sync("plugin:event|listen", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        static std::atomic<std::uint32_t> next_id{1};
        TRY(event_name(args));
        return next_id.fetch_add(1);
    });
    table.sync("plugin:event|unlisten", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        TRY(event_name(args));
        TRY(args.get<std::uint32_t>("eventId"));
        return nullptr;
    });
    table.sync("plugin:event|emit_to", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto target = TRY(emit_target(args));
        auto name = TRY(event_name(args));
        ctx.app.emit(name, TRY(args.opt<json>("payload")).value_or(json(nullptr)), target);
        return nullptr;
    });
}

// A size or position as the window plugin's client sends it: {"Physical": {a, b}} or
// {"Logical": {a, b}}, the logical form scaled by the window's own scale factor.
Result<std::pair<int, int>> physical_pair(const Args& args, std::string_view first, std::string_view second,
                                          double scale) {
    auto value = TRY(args.value("value"));
    auto bad = [&] {
        return fail("invalid args `value` for command `{}`: expected {{Physical: {{{}, {}}}}} or {{Logical: {{{}, {}}}}}",
                    args.command(), first, second, first, second);
    };
    if (!value.is_object() || value.size() != 1) return bad();
    auto only = value.begin();
    const std::string& unit = only.key();
    const json& pair = only.value();
    if ((unit != "Physical" && unit != "Logical") || !pair.is_object()) return bad();
    auto a = pair.find(std::string(first)), b = pair.find(std::string(second));
    if (a == pair.end() || b == pair.end() || !a->is_number() || !b->is_number()) return bad();
    double x = a->get<double>(), y = b->get<double>();
    if (unit == "Logical") x *= scale, y *= scale;
    if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 1e6 || std::abs(y) > 1e6) return bad();
    return std::pair<int, int>{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

// The calling window only: a page sizes, moves and reads its own window, never another's, even
// one whose own page could.
Result<std::string> own_window(const Args& args, const CallContext& ctx, std::string_view key) {
    auto named = TRY(args.opt<std::string>("label"));
    if (named && *named != ctx.window) return fail("Command {} not allowed by ACL for window {}", key, *named);
    return ctx.window;
}

}  // namespace

Result<shell::WindowInfo> window_info(const CallContext& ctx, const std::string& label) {
    auto info = ctx.app.shell->window(label);
    if (!info) return fail("window not found: {}", label);
    return *info;
}

namespace {

void register_windows(commands::CommandTable& table) {
    for (std::string key : {"plugin:window|close", "plugin:window|destroy"}) {
        table.sync(key, [key](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
            auto label = TRY(target_window(args, ctx, key));
            TRY(ctx.app.shell->destroy_window(label));
            return nullptr;
        });
    }
    table.sync("plugin:window|start_dragging", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(target_window(args, ctx, "plugin:window|start_dragging"));
        TRY(ctx.app.shell->start_dragging(label));
        return nullptr;
    });
    // A window that draws only what it shows (the recording puck) sizes and places itself.
    table.sync("plugin:window|set_size", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(own_window(args, ctx, "plugin:window|set_size"));
        auto info = TRY(window_info(ctx, label));
        auto [width, height] = TRY(physical_pair(args, "width", "height", info.scale));
        if (width <= 0 || height <= 0) return fail("invalid args `value` for command `{}`: the size must be positive", args.command());
        TRY(ctx.app.shell->set_window_size(label, width, height));
        return nullptr;
    });
    table.sync("plugin:window|set_position", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(own_window(args, ctx, "plugin:window|set_position"));
        auto info = TRY(window_info(ctx, label));
        auto [x, y] = TRY(physical_pair(args, "x", "y", info.scale));
        TRY(ctx.app.shell->set_window_position(label, x, y));
        return nullptr;
    });
    table.sync("plugin:window|outer_position", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(own_window(args, ctx, "plugin:window|outer_position"));
        auto info = TRY(window_info(ctx, label));
        return ordered_json{{"x", info.outer_x}, {"y", info.outer_y}};
    });
    table.sync("plugin:window|scale_factor", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(own_window(args, ctx, "plugin:window|scale_factor"));
        return TRY(window_info(ctx, label)).scale;
    });
    table.sync("plugin:window|set_title", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(target_window(args, ctx, "plugin:window|set_title"));
        TRY(ctx.app.shell->set_window_title(label, TRY(args.get<std::string>("value"))));
        return nullptr;
    });
}

// The name and version the application reports to its pages (the About page, support mail).
void register_app(commands::CommandTable& table) {
    table.sync("plugin:app|name", [](const Args&, const CallContext&) -> Result<ordered_json> {
        static const std::string name = AppConfig{}.product_name;
        return name;
    });
    table.sync("plugin:app|version", [](const Args&, const CallContext&) -> Result<ordered_json> {
        static const std::string version = AppConfig{}.version.text();
        return version;
    });
    table.sync("plugin:app|identifier", [](const Args&, const CallContext&) -> Result<ordered_json> {
        static const std::string identifier = AppConfig{}.identifier;
        return identifier;
    });
    table.sync("plugin:app|supports_multiple_windows", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return true;
    });
}

// Monitors as the window plugin's client reads them.
ordered_json monitor_json(const shell::Monitor& m) {
    return {{"name", m.name},
            {"position", {{"x", m.x}, {"y", m.y}}},
            {"size", {{"width", m.width}, {"height", m.height}}},
            {"scaleFactor", m.scale}};
}

ordered_json monitor_or_null(const std::vector<shell::Monitor>& monitors, std::optional<shell::Point> at) {
    for (const auto& m : monitors) {
        if (!at && m.primary) return monitor_json(m);
        if (at && at->x >= m.x && at->x < m.x + m.width && at->y >= m.y && at->y < m.y + m.height) return monitor_json(m);
    }
    return nullptr;
}

// The inner (content) area's top-left corner: the frame's side borders are taken as equal and
// the bottom border as wide as a side one, so the rest of the frame is the title bar.
shell::Point inner_origin(const shell::WindowInfo& w) {
    const int side = std::max(0, (w.outer_w - w.inner_w) / 2);
    return {w.outer_x + side, w.outer_y + std::max(0, w.outer_h - w.inner_h - side)};
}

// What the shell knows of a window, for the calling window or one the tables let it name.
void register_window_queries(commands::CommandTable& table) {
    using Read = ordered_json (*)(const shell::WindowInfo&);
    const std::pair<std::string_view, Read> reads[] = {
        {"inner_position",
         [](const shell::WindowInfo& w) -> ordered_json {
             auto at = inner_origin(w);
             return {{"x", at.x}, {"y", at.y}};
         }},
        {"inner_size", [](const shell::WindowInfo& w) -> ordered_json { return {{"width", w.inner_w}, {"height", w.inner_h}}; }},
        {"outer_size", [](const shell::WindowInfo& w) -> ordered_json { return {{"width", w.outer_w}, {"height", w.outer_h}}; }},
        {"is_fullscreen", [](const shell::WindowInfo& w) -> ordered_json { return w.fullscreen; }},
        {"is_minimized", [](const shell::WindowInfo& w) -> ordered_json { return w.minimized; }},
        {"is_maximized", [](const shell::WindowInfo& w) -> ordered_json { return w.maximized; }},
        {"is_focused", [](const shell::WindowInfo& w) -> ordered_json { return w.focused; }},
        {"is_decorated", [](const shell::WindowInfo& w) -> ordered_json { return w.decorations; }},
        {"is_resizable", [](const shell::WindowInfo& w) -> ordered_json { return w.resizable; }},
        {"is_maximizable", [](const shell::WindowInfo& w) -> ordered_json { return w.resizable; }},
        // Every window of this shell can be minimized and closed, and takes input.
        {"is_minimizable", [](const shell::WindowInfo&) -> ordered_json { return true; }},
        {"is_closable", [](const shell::WindowInfo&) -> ordered_json { return true; }},
        {"is_enabled", [](const shell::WindowInfo&) -> ordered_json { return true; }},
        {"is_visible", [](const shell::WindowInfo& w) -> ordered_json { return w.visible; }},
        {"is_always_on_top", [](const shell::WindowInfo& w) -> ordered_json { return w.always_on_top; }},
        {"title", [](const shell::WindowInfo& w) -> ordered_json { return w.title; }},
    };
    // outer_position and scale_factor are registered with the puck's commands: its own window only.
    for (const auto& [command, read] : reads) {
        std::string key = "plugin:window|" + std::string(command);
        table.sync(key, [key, read = read](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
            auto label = TRY(target_window(args, ctx, key));
            auto info = ctx.app.shell->window(label);
            if (!info) return fail("window not found: {}", label);
            return read(*info);
        });
    }
    table.sync("plugin:window|current_monitor", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(target_window(args, ctx, "plugin:window|current_monitor"));
        auto info = ctx.app.shell->window(label);
        if (!info) return fail("window not found: {}", label);
        auto centre = shell::Point{info->outer_x + info->outer_w / 2, info->outer_y + info->outer_h / 2};
        return monitor_or_null(ctx.app.shell->monitors(), centre);
    });
    table.sync("plugin:window|primary_monitor", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        return monitor_or_null(ctx.app.shell->monitors(), std::nullopt);
    });
    table.sync("plugin:window|monitor_from_point", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto x = TRY(args.get<double>("x")), y = TRY(args.get<double>("y"));
        return monitor_or_null(ctx.app.shell->monitors(), shell::Point{static_cast<int>(x), static_cast<int>(y)});
    });
    table.sync("plugin:window|available_monitors", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& m : ctx.app.shell->monitors()) out.push_back(monitor_json(m));
        return out;
    });
    table.sync("plugin:window|cursor_position", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        auto at = ctx.app.shell->cursor_position();
        if (!at) return fail("the cursor position is not known");
        return ordered_json{{"x", at->x}, {"y", at->y}};
    });
    table.sync("plugin:window|get_all_windows", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& w : ctx.app.shell->windows()) out.push_back(w.label);
        return out;
    });
}

// Each window has one webview, labelled like the window and filling its inner area.
void register_webviews(commands::CommandTable& table) {
    table.sync("plugin:webview|get_all_webviews", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& w : ctx.app.shell->windows()) out.push_back({{"label", w.label}, {"windowLabel", w.label}});
        return out;
    });
    table.sync("plugin:webview|webview_position", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(target_window(args, ctx, "plugin:webview|webview_position"));
        auto info = TRY(window_info(ctx, label));
        auto at = inner_origin(info);
        return ordered_json{{"x", at.x}, {"y", at.y}};
    });
    table.sync("plugin:webview|webview_size", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(target_window(args, ctx, "plugin:webview|webview_size"));
        auto info = TRY(window_info(ctx, label));
        return ordered_json{{"width", info.inner_w}, {"height", info.inner_h}};
    });
    // The page's own print dialog, as if its script had asked for it.
    table.sync("plugin:webview|print", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(target_window(args, ctx, "plugin:webview|print"));
        TRY(ctx.app.shell->eval_script(label, "window.print()"));
        return nullptr;
    });
}

void register_notifications(commands::CommandTable& table) {
    // The desktop shows notifications without asking; there is nothing to grant.
    table.sync("plugin:notification|is_permission_granted", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return true;
    });
    table.sync("plugin:notification|request_permission", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return "granted";
    });
}

// The executable of this process, to start again.
Result<std::string> own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("restart: cannot find the running executable: {}", ec.message());
    return path.string();
}

void register_restart(commands::CommandTable& table, std::vector<std::string> argv) {
    table.sync("plugin:process|restart", [argv](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        auto program = argv;
        if (program.empty()) program = {TRY(own_executable())};
        // The same checks as any exit: work that must not be lost can still hold it.
        if (auto restarted = restart_as(ctx.app, program); !restarted)
            return fail("restart refused: {}", restarted.error());
        return nullptr;
    });
}

// A path argument as text (the argument reader has refused one holding a NUL byte).
Result<std::filesystem::path> path_arg(const Args& args, std::string_view key) {
    auto text = TRY(args.get<std::string>(key));
    return std::filesystem::path(text);
}

Result<std::vector<std::filesystem::path>> paths_arg(const Args& args) {
    std::vector<std::filesystem::path> out;
    for (auto& text : TRY(args.get<std::vector<std::string>>("paths"))) {
        out.emplace_back(std::move(text));
    }
    return out;
}

// "a/b/../c/" -> "a/c": "." and ".." taken out by the text alone, no trailing "/" but the
// root's, "." for nothing at all.
std::string normal_text(const std::filesystem::path& path) {
    auto text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text.empty() ? "." : text;
}

// The path plugin's text operations: nothing on disk is looked at.
void register_path_text(commands::CommandTable& table) {
    table.sync("plugin:path|normalize", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return normal_text(TRY(path_arg(args, "path")));
    });
    table.sync("plugin:path|join", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        std::filesystem::path joined;
        for (const auto& part : TRY(paths_arg(args))) joined = joined.empty() ? part : joined / part.relative_path();
        return normal_text(joined);
    });
    // From the current folder, each absolute part starting afresh.
    table.sync("plugin:path|resolve", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        std::error_code ec;
        std::filesystem::path resolved = std::filesystem::current_path(ec);
        if (ec) return fail("resolve: {}", ec.message());
        for (const auto& part : TRY(paths_arg(args))) resolved /= part;
        return normal_text(resolved);
    });
    table.sync("plugin:path|dirname", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = std::filesystem::path(normal_text(TRY(path_arg(args, "path"))));
        if (!path.has_relative_path() || !path.has_parent_path()) return fail("Couldn't get the parent directory");
        return path.parent_path().string();
    });
    table.sync("plugin:path|extname", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto extension = TRY(path_arg(args, "path")).extension().string();
        if (extension.size() < 2) return fail("Couldn't get the extension of the file");
        return extension.substr(1);
    });
    table.sync("plugin:path|basename", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto name = std::filesystem::path(normal_text(TRY(path_arg(args, "path")))).filename().string();
        if (name.empty() || name == "." || name == "..") return fail("Couldn't get the basename");
        if (auto ext = TRY(args.opt<std::string>("ext")); ext && !ext->empty() && name.size() > ext->size() &&
                                                          name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
            name.resize(name.size() - ext->size());
        return name;
    });
    table.sync("plugin:path|is_absolute", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return TRY(path_arg(args, "path")).is_absolute();
    });
}

void register_path(commands::CommandTable& table) {
    table.sync("plugin:path|resolve_directory", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        // The base folders pages ask for, by the path plugin's numbers: 12 the temporary folder,
        // 21 the home folder.
        const auto directory = TRY(args.get<int>("directory"));
        std::filesystem::path base;
        if (directory == 21) {
            auto home = home_dir();
            if (!home) return fail("unknown path");
            base = *home;
        } else if (directory == 12) {
            std::error_code ec;
            base = std::filesystem::temp_directory_path(ec);
            if (ec) return fail("unknown path");
        } else {
            return fail("base directory {} is not served", directory);
        }
        if (auto relative = TRY(args.opt<std::string>("path")); relative && !relative->empty()) {
            std::filesystem::path rest(*relative);
            for (const auto& part : rest)
                if (part == "..") return fail("forbidden path: {}", *relative);
            if (rest.is_absolute()) return fail("forbidden path: {}", *relative);
            base /= rest;
        }
        return base.string();
    });
    register_path_text(table);
}

}  // namespace

Result<Args> options_of(const Args& args) {
    auto options = TRY(args.opt<json>("options"));
    if (options && !options->is_object()) return fail("invalid args `options` for command `{}`: expected a map", args.command());
    return Args(args.command(), options.value_or(json::object()));
}

Result<DialogRequest> open_request(const Args& args) { return file_request(args, DialogKind::open); }
Result<DialogRequest> save_request(const Args& args) { return file_request(args, DialogKind::save); }

Result<DialogRequest> message_request(const Args& args) {
    DialogRequest request;
    request.kind = DialogKind::message;
    request.message = TRY(args.get<std::string>("message"));
    request.title = TRY(args.opt<std::string>("title")).value_or("");
    auto kind = TRY(args.opt<std::string>("kind")).value_or("info");
    if (kind == "info") request.level = shell::MessageLevel::info;
    else if (kind == "warning") request.level = shell::MessageLevel::warning;
    else if (kind == "error") request.level = shell::MessageLevel::error;
    else return fail("invalid args `kind` for command `{}`: expected info, warning or error", args.command());
    request.buttons = TRY(buttons_of(args));
    return request;
}

ordered_json dialog_result(const DialogRequest& request, const shell::DialogAnswer& answer) {
    if (request.kind == DialogKind::message) return answer.button;
    if (answer.cancelled || answer.paths.empty()) return nullptr;
    if (request.kind == DialogKind::open && request.multiple) return answer.paths;
    return answer.paths.front();
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

std::shared_ptr<commands::CommandTable> build_plugin_table(PluginOptions options) {
    auto table = std::make_shared<commands::CommandTable>();
    register_dialogs(*table);
    register_opener(*table);
    register_process(*table);
    register_events(*table);
    register_windows(*table);
    register_app(*table);
    register_window_queries(*table);
    register_webviews(*table);
    register_notifications(*table);
    register_restart(*table, std::move(options.restart_argv));
    register_fs(*table);
    register_path(*table);
    register_desktop(*table);
    register_images(*table);
    register_menus(*table);
    register_updater_commands(*table);
    return table;
}

}  // namespace corvane::app::plugins
