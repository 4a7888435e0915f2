#include "app/plugin_commands.h"

#include "app/acl.h"
#include "app/app_state.h"
#include "app/config.h"
#include "app/lifecycle.h"
#include "app/updater_commands.h"
#include "core/fs_write.h"
#include "core/paths.h"
#include "features/file_ops/file_ops.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <utility>

namespace corvane::app::plugins {

namespace {

using commands::Args;
using commands::CallContext;
using shell::DialogKind;
using shell::DialogRequest;

// The plugins' options objects bind like a command's own arguments, so their errors read alike.
Result<Args> options_of(const Args& args) {
    auto options = TRY(args.opt<json>("options"));
    if (options && !options->is_object()) return fail("invalid args `options` for command `{}`: expected a map", args.command());
    return Args(args.command(), options.value_or(json::object()));
}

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

// The calling window, or the one the call names when the tables give it the same command: a
// window may close or title another only where that window could do it to itself.
Result<std::string> target_window(const Args& args, const CallContext& ctx, std::string_view key) {
    auto named = TRY(args.opt<std::string>("label"));
    if (!named || *named == ctx.window) return ctx.window;
    if (!acl::decide(acl::authority(), key, *named, *named, acl::CallOrigin{true}))
        return fail("Command {} not allowed by ACL for window {}", key, *named);
    return *named;
}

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

Result<shell::WindowInfo> window_info(const CallContext& ctx, const std::string& label) {
    auto info = ctx.app.shell->window(label);
    if (!info) return fail("window not found: {}", label);
    return *info;
}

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

// The workspaces the calling window holds, canonical, for the "$WORKSPACE" scope patterns.
std::vector<std::filesystem::path> claimed_workspaces(const CallContext& ctx) {
    std::vector<std::filesystem::path> roots;
    auto app_state = ctx.app.states ? ctx.app.states->find<AppState>() : nullptr;
    if (!app_state) return roots;
    std::vector<std::string> claimed;
    {
        std::lock_guard lock(app_state->claims_mutex);
        for (const auto& [workspace, holder] : app_state->claims)
            if (holder == ctx.window) claimed.push_back(workspace);
    }
    for (const auto& root : claimed) {
        std::error_code ec;
        auto real = std::filesystem::canonical(root, ec);
        if (!ec) roots.push_back(std::move(real));
    }
    return roots;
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
}

// Replaces a file whole with `data`, held to the calling window's write scopes; the file keeps
// its permission bits and a symbolic link to it stays a link.
Result<void> write_in_scope(std::string_view key, const std::filesystem::path& path, std::string_view data,
                            const CallContext& ctx) {
    if (!path.is_absolute()) return fail("forbidden path: {}", path.string());
    // Where the bytes land: through a symbolic link to its target, so that saving keeps the
    // link; the folder must exist.
    std::error_code ec;
    const auto target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return fail("write {}: {}", path.string(), ec.message());
    auto grant = TRY(acl::decide(acl::authority(), key, ctx.window, ctx.window, acl::CallOrigin{true}));
    auto vars = acl::scope_vars_from_environment();
    vars.workspaces = claimed_workspaces(ctx);
    if (!acl::path_allowed(acl::authority(), "fs", grant.scope_ids, target, vars, acl::FsAccess::modify))
        return fail("forbidden path: {}", path.string());
    // A file keeps its permission bits (an executable script stays executable).
    unsigned mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return fail("write {}: not a regular file", path.string());
        mode = st.st_mode & 07777;
    }
    TRY(write_file_atomic(target, data, mode));
    return ok();
}

void register_fs(commands::CommandTable& table) {
    table.blocking("plugin:fs|write_text_file", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        const std::filesystem::path path = TRY(args.get<std::string>("path"));
        const auto data = TRY(args.get<std::string>("data"));
        TRY(write_in_scope("plugin:fs|write_text_file", path, data, ctx));
        return nullptr;
    });
    // Binary files (an exported Word document): the bytes as a list of numbers.
    table.blocking("plugin:fs|write_file", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        const std::filesystem::path path = TRY(args.get<std::string>("path"));
        const auto data = TRY(args.get<std::vector<uint8_t>>("data"));
        TRY(write_in_scope("plugin:fs|write_file", path,
                           std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), ctx));
        return nullptr;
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
}

}  // namespace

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

std::shared_ptr<commands::CommandTable> build_plugin_table() {
    auto table = std::make_shared<commands::CommandTable>();
    register_dialogs(*table);
    register_opener(*table);
    register_process(*table);
    register_events(*table);
    register_windows(*table);
    register_app(*table);
    register_fs(*table);
    register_path(*table);
    register_updater_commands(*table);
    return table;
}

}  // namespace corvane::app::plugins
