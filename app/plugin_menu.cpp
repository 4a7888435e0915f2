// Menus and the tray icon as the pages build them: menus and their items are resources of the
// window that made them, shown through the shell's one menu model (the main windows' bars), as a
// context menu, or in the tray. A chosen item reaches the menu-event handler with its id, as the
// app's own items do. What only macOS has (the Windows and Help menus of the application, template
// icons) is accepted and has no effect here.
#include "app/plugin_commands.h"
#include "app/plugin_resources.h"

#include "app/menus/labels.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>

namespace corvane::app::plugins {

namespace {

using commands::Args;
using commands::CallContext;

constexpr std::size_t kMaxMenuNodes = 2048;
constexpr std::size_t kMaxTrays = 16;

struct MenuNode : Resource {
    std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined"
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<bool> checked;
    std::string accelerator;
    std::string standard;  // a predefined item's standard id; "separator" for a separator
    std::optional<shell::TrayIcon> icon;
    std::vector<std::pair<std::uint32_t, std::shared_ptr<MenuNode>>> children;
};

// Menus change from any window's calls; one lock keeps every tree whole.
std::mutex& menu_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string generated_id() {
    static std::atomic<std::uint64_t> next{1};
    return fmt::format("page-menu-item-{}", next.fetch_add(1));
}

bool has_children(const MenuNode& node) { return node.kind == "Menu" || node.kind == "Submenu"; }

// The predefined items this desktop carries out itself, by the plugin's names.
std::optional<menus::Standard> standard_of(std::string_view name) {
    using menus::Standard;
    static constexpr std::pair<std::string_view, Standard> kNames[] = {
        {"Cut", Standard::cut},           {"Copy", Standard::copy},         {"Paste", Standard::paste},
        {"SelectAll", Standard::select_all}, {"Minimize", Standard::minimize}, {"Maximize", Standard::maximize},
        {"Fullscreen", Standard::fullscreen}, {"CloseWindow", Standard::close_window}, {"Hide", Standard::hide},
    };
    for (const auto& [plugin_name, standard] : kNames)
        if (plugin_name == name) return standard;
    return std::nullopt;
}

std::vector<shell::MenuItem> model_of(const MenuNode& menu);

shell::MenuItem item_of(const MenuNode& node) {
    shell::MenuItem item;
    if (node.standard == "separator") {
        item.separator = true;
        return item;
    }
    item.id = node.standard.empty() ? node.id : node.standard;
    item.label = node.text;
    item.enabled = node.enabled;
    item.accelerator = node.accelerator;
    item.checked = node.checked;
    if (node.kind == "Submenu") {
        item.id.clear();
        item.children = model_of(node);
    }
    return item;
}

std::vector<shell::MenuItem> model_of(const MenuNode& menu) {
    std::vector<shell::MenuItem> out;
    for (const auto& [rid, child] : menu.children) out.push_back(item_of(*child));
    return out;
}

// [rid, id, kind], as the menu client names an item.
ordered_json item_ref(std::uint32_t rid, const MenuNode& node) { return ordered_json::array({rid, node.id, node.kind}); }

Result<std::pair<std::uint32_t, std::shared_ptr<MenuNode>>> make_node(std::string kind, const Args& options,
                                                                      const CallContext& ctx, int depth);

// The items of `key`: [rid, kind] pairs of items made before, or the options of new ones.
Result<std::vector<std::pair<std::uint32_t, std::shared_ptr<MenuNode>>>> items_arg(const Args& args, std::string_view key,
                                                                                   const CallContext& ctx, int depth) {
    std::vector<std::pair<std::uint32_t, std::shared_ptr<MenuNode>>> out;
    auto list = TRY(args.opt<std::vector<json>>(key));
    if (!list) return out;
    if (depth > 16) return fail("menus nest at most 16 deep");
    for (auto& entry : *list) {
        if (entry.is_array() && entry.size() == 2 && entry[0].is_number_unsigned()) {
            auto rid = entry[0].get<std::uint32_t>();
            out.emplace_back(rid, TRY(resources().get<MenuNode>(rid, ctx.window)));
        } else if (entry.is_object()) {
            std::string kind = entry.contains("item") ? "Predefined"
                               : entry.contains("items") ? "Submenu"
                               : entry.contains("checked") ? "Check"
                               : entry.contains("icon") ? "Icon"
                                                          : "MenuItem";
            out.push_back(TRY(make_node(kind, Args(args.command(), std::move(entry)), ctx, depth + 1)));
        } else {
            return fail("invalid args `{}` for command `{}`: expected [rid, kind] pairs or item options", key, args.command());
        }
        if (out.back().second->kind == "Menu") return fail("a menu cannot be an item of another menu");
    }
    return out;
}

Result<std::pair<std::uint32_t, std::shared_ptr<MenuNode>>> make_node(std::string kind, const Args& options,
                                                                      const CallContext& ctx, int depth) {
    static const std::string_view kinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
    if (std::find(std::begin(kinds), std::end(kinds), kind) == std::end(kinds))
        return fail("invalid args `kind` for command `{}`: unknown menu item kind `{}`", options.command(), kind);
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->id = TRY(options.opt<std::string>("id")).value_or(generated_id());
    node->text = TRY(options.opt<std::string>("text")).value_or("");
    node->enabled = TRY(options.opt<bool>("enabled")).value_or(true);
    node->accelerator = TRY(options.opt<std::string>("accelerator")).value_or("");
    if (kind == "Check") node->checked = TRY(options.opt<bool>("checked")).value_or(false);
    if (kind == "Icon") node->icon = TRY(image_arg(options, "icon", ctx));
    if (kind == "Predefined") {
        auto item = TRY(options.value("item"));
        // The plugin names a predefined item by a text, or by an object for those with options.
        std::string name = item.is_string() ? item.get<std::string>()
                           : item.is_object() && item.size() == 1 ? item.begin().key()
                                                                  : std::string();
        if (name == "Separator") {
            node->standard = "separator";
        } else if (auto standard = standard_of(name)) {
            node->standard = menus::standard_id(*standard);
            if (node->text.empty()) node->text = menus::standard_label(menus::initial_menu_lang(), *standard);
        } else if (name.empty()) {
            return fail("invalid args `item` for command `{}`: expected a predefined item's name", options.command());
        } else if (node->text.empty()) {
            // Items other desktops carry out (Undo, About, Services, …) are plain items here.
            node->text = name;
        }
    }
    // Not shared with any other call yet: no lock is needed to fill it.
    if (has_children(*node)) node->children = TRY(items_arg(options, "items", ctx, depth));
    auto rid = TRY(resources().add(ctx.window, node, kMaxMenuNodes));
    return std::pair{rid, node};
}

Result<std::shared_ptr<MenuNode>> node_arg(const Args& args, const CallContext& ctx, std::string_view key = "rid") {
    return resources().get<MenuNode>(TRY(args.get<std::uint32_t>(key)), ctx.window);
}

Result<std::shared_ptr<MenuNode>> menu_arg(const Args& args, const CallContext& ctx) {
    auto node = TRY(node_arg(args, ctx));
    if (!has_children(*node)) return fail("resource id {} is not a menu", TRY(args.get<std::uint32_t>("rid")));
    return node;
}

// The page menu the main windows' bars show, when a page set one.
struct AppMenu {
    std::mutex mutex;
    std::optional<std::pair<std::uint32_t, std::string>> shown;  // its rid and id
    std::shared_ptr<MenuNode> node;
};

AppMenu& app_menu() {
    static AppMenu menu;
    return menu;
}

// A change to the menu the bars show shows at once.
void refresh_app_menu(const CallContext& ctx) {
    std::shared_ptr<MenuNode> node;
    {
        std::lock_guard lock(app_menu().mutex);
        node = app_menu().node;
    }
    if (!node) return;
    std::vector<shell::MenuItem> model;
    {
        std::lock_guard lock(menu_mutex());
        model = model_of(*node);
    }
    ctx.app.shell->set_app_menu(std::move(model));
}

Result<ordered_json> set_as_app_menu(const Args& args, const CallContext& ctx) {
    const auto rid = TRY(args.get<std::uint32_t>("rid"));
    auto node = TRY(menu_arg(args, ctx));
    ordered_json previous = nullptr;
    {
        std::lock_guard lock(app_menu().mutex);
        if (app_menu().shown) previous = ordered_json::array({app_menu().shown->first, app_menu().shown->second});
        app_menu().shown = std::pair{rid, node->id};
        app_menu().node = node;
    }
    refresh_app_menu(ctx);
    return previous;
}

Result<std::optional<shell::Point>> popup_point(const Args& args) {
    auto at = TRY(args.opt<json>("at"));
    if (!at) return std::optional<shell::Point>();
    for (std::string_view unit : {"Physical", "Logical"}) {
        if (!at->is_object() || !at->contains(unit)) continue;
        const json& p = (*at)[std::string(unit)];
        if (p.is_object() && p.contains("x") && p.contains("y") && p["x"].is_number() && p["y"].is_number())
            return std::optional(shell::Point{static_cast<int>(p["x"].get<double>()), static_cast<int>(p["y"].get<double>())});
    }
    return fail("invalid args `at` for command `{}`: expected {{Physical: {{x, y}}}} or {{Logical: {{x, y}}}}", args.command());
}

// Whether `target` is `root` or lies anywhere below it.
bool reaches(const MenuNode& root, const MenuNode* target) {
    if (&root == target) return true;
    for (const auto& [rid, child] : root.children)
        if (reaches(*child, target)) return true;
    return false;
}

// Inserts `items` at `position` (the end when none). A menu never ends up inside itself, so
// every tree stays a tree.
Result<void> insert_items(MenuNode& menu, std::vector<std::pair<std::uint32_t, std::shared_ptr<MenuNode>>> items,
                          std::optional<std::size_t> position) {
    for (const auto& [rid, item] : items)
        if (reaches(*item, &menu)) return fail("a menu cannot be an item of itself");
    auto at = std::min(position.value_or(menu.children.size()), menu.children.size());
    menu.children.insert(menu.children.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
    return ok();
}

void register_menu_tree(commands::CommandTable& table) {
    table.sync("plugin:menu|new", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto [rid, node] = TRY(make_node(TRY(args.get<std::string>("kind")), TRY(options_of(args)), ctx, 0));
        return ordered_json::array({rid, node->id});
    });
    // The default menu of this desktop's main windows: editing and window actions.
    table.sync("plugin:menu|create_default", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        const auto lang = menus::initial_menu_lang();
        using menus::Standard;
        // Through the plugin's own names, so that the items are made as a page would make them.
        auto submenu = [&](std::string_view title, std::initializer_list<std::string_view> names) {
            json items = json::array();
            for (auto name : names) items.push_back({{"item", std::string(name)}});
            return json{{"text", menus::menu_label(lang, title)}, {"items", items}};
        };
        json edit = submenu("title_edit", {"Cut", "Copy", "Paste", "SelectAll"});
        json window = submenu("title_window", {"Minimize", "Maximize", "Separator", "CloseWindow"});
        auto [rid, node] = TRY(make_node("Menu", Args(args.command(), json{{"items", {edit, window}}}), ctx, 0));
        return ordered_json::array({rid, node->id});
    });
    for (std::string key : {"plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert"}) {
        table.sync(key, [key](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
            auto menu = TRY(menu_arg(args, ctx));
            std::optional<std::size_t> position;
            if (key == "plugin:menu|prepend") position = 0;
            if (key == "plugin:menu|insert") position = TRY(args.get<std::size_t>("position"));
            {
                std::lock_guard lock(menu_mutex());
                TRY(insert_items(*menu, TRY(items_arg(args, "items", ctx, 0)), position));
            }
            refresh_app_menu(ctx);
            return nullptr;
        });
    }
    table.sync("plugin:menu|remove", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto menu = TRY(menu_arg(args, ctx));
        auto item = TRY(args.get<std::vector<json>>("item"));
        if (item.size() != 2 || !item[0].is_number_unsigned())
            return fail("invalid args `item` for command `{}`: expected [rid, kind]", args.command());
        const auto rid = item[0].get<std::uint32_t>();
        {
            std::lock_guard lock(menu_mutex());
            auto found = std::find_if(menu->children.begin(), menu->children.end(), [&](const auto& c) { return c.first == rid; });
            if (found == menu->children.end()) return fail("resource id {} is not an item of this menu", rid);
            menu->children.erase(found);
        }
        refresh_app_menu(ctx);
        return nullptr;
    });
    table.sync("plugin:menu|remove_at", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto menu = TRY(menu_arg(args, ctx));
        const auto position = TRY(args.get<std::size_t>("position"));
        ordered_json removed = nullptr;
        {
            std::lock_guard lock(menu_mutex());
            if (position >= menu->children.size()) return nullptr;
            removed = item_ref(menu->children[position].first, *menu->children[position].second);
            menu->children.erase(menu->children.begin() + static_cast<std::ptrdiff_t>(position));
        }
        refresh_app_menu(ctx);
        return removed;
    });
    table.sync("plugin:menu|items", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto menu = TRY(menu_arg(args, ctx));
        std::lock_guard lock(menu_mutex());
        ordered_json out = ordered_json::array();
        for (const auto& [rid, child] : menu->children) out.push_back(item_ref(rid, *child));
        return out;
    });
    table.sync("plugin:menu|get", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto menu = TRY(menu_arg(args, ctx));
        auto id = TRY(args.get<std::string>("id"));
        std::lock_guard lock(menu_mutex());
        for (const auto& [rid, child] : menu->children)
            if (child->id == id) return item_ref(rid, *child);
        return nullptr;
    });
    table.sync("plugin:menu|popup", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto menu = TRY(menu_arg(args, ctx));
        auto window = TRY(target_window(Args(args.command(), json{{"label", TRY(args.opt<std::string>("window")).value_or(ctx.window)}}),
                                        ctx, "plugin:menu|popup"));
        auto at = TRY(popup_point(args));
        std::vector<shell::MenuItem> model;
        {
            std::lock_guard lock(menu_mutex());
            model = model_of(*menu);
        }
        TRY(ctx.app.shell->popup_menu(window, std::move(model), at));
        return nullptr;
    });
    // Every main window's bar shows the one menu model, so a window's menu is the app's.
    table.sync("plugin:menu|set_as_app_menu", set_as_app_menu);
    table.sync("plugin:menu|set_as_window_menu", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        TRY(target_window(Args(args.command(), json{{"label", TRY(args.opt<std::string>("window")).value_or(ctx.window)}}), ctx,
                          "plugin:menu|set_as_window_menu"));
        return set_as_app_menu(args, ctx);
    });
    // The application's Windows and Help menus are macOS's; accepted, with no effect here.
    for (std::string key : {"plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp"}) {
        table.sync(key, [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
            TRY(menu_arg(args, ctx));
            return nullptr;
        });
    }
}

// Reads or changes one item; `change` answers what the call answers.
template <class Change>
void item_command(commands::CommandTable& table, std::string key, Change change) {
    table.sync(key, [change](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto node = TRY(node_arg(args, ctx));
        ordered_json answer;
        {
            std::lock_guard lock(menu_mutex());
            answer = TRY(change(*node, args, ctx));
        }
        refresh_app_menu(ctx);
        return answer;
    });
}

void register_menu_items(commands::CommandTable& table) {
    item_command(table, "plugin:menu|text", [](MenuNode& n, const Args&, const CallContext&) -> Result<ordered_json> { return n.text; });
    item_command(table, "plugin:menu|set_text", [](MenuNode& n, const Args& args, const CallContext&) -> Result<ordered_json> {
        n.text = TRY(args.get<std::string>("text"));
        return nullptr;
    });
    item_command(table, "plugin:menu|is_enabled",
                 [](MenuNode& n, const Args&, const CallContext&) -> Result<ordered_json> { return n.enabled; });
    item_command(table, "plugin:menu|set_enabled", [](MenuNode& n, const Args& args, const CallContext&) -> Result<ordered_json> {
        n.enabled = TRY(args.get<bool>("enabled"));
        return nullptr;
    });
    item_command(table, "plugin:menu|set_accelerator", [](MenuNode& n, const Args& args, const CallContext&) -> Result<ordered_json> {
        n.accelerator = TRY(args.opt<std::string>("accelerator")).value_or("");
        return nullptr;
    });
    item_command(table, "plugin:menu|is_checked", [](MenuNode& n, const Args& args, const CallContext&) -> Result<ordered_json> {
        if (!n.checked) return fail("resource id {} is not a check item", TRY(args.get<std::uint32_t>("rid")));
        return *n.checked;
    });
    item_command(table, "plugin:menu|set_checked", [](MenuNode& n, const Args& args, const CallContext&) -> Result<ordered_json> {
        if (!n.checked) return fail("resource id {} is not a check item", TRY(args.get<std::uint32_t>("rid")));
        n.checked = TRY(args.get<bool>("checked"));
        return nullptr;
    });
    // The menu model carries no pictures: an item's icon is kept and read back, not drawn.
    item_command(table, "plugin:menu|set_icon", [](MenuNode& n, const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        if (n.kind != "Icon") return fail("resource id {} is not an icon item", TRY(args.get<std::uint32_t>("rid")));
        n.icon = TRY(image_arg(args, "icon", ctx));
        return nullptr;
    });
}

// ---------------------------------------------------------------------------------------------
// The tray: the shell shows one icon for the application (the app's own, "corvane_menubar",
// unless a page put up the only one).

struct TrayHandle : Resource {
    std::string id;
    std::optional<shell::TrayModel> hidden;  // the icon while set_visible(false) keeps it down
};

std::mutex& tray_mutex() {
    static std::mutex mutex;
    return mutex;
}

Result<std::vector<shell::MenuItem>> tray_menu(const Args& args, std::string_view key, const CallContext& ctx) {
    auto menu = TRY(args.opt<std::vector<json>>(key));
    if (!menu) return std::vector<shell::MenuItem>{};
    if (menu->size() != 2 || !(*menu)[0].is_number_unsigned())
        return fail("invalid args `{}` for command `{}`: expected [rid, kind]", key, args.command());
    auto node = TRY(resources().get<MenuNode>((*menu)[0].get<std::uint32_t>(), ctx.window));
    if (!has_children(*node)) return fail("resource id {} is not a menu", (*menu)[0].get<std::uint32_t>());
    std::lock_guard lock(menu_mutex());
    return model_of(*node);
}

// Changes the shown icon the handle stands for.
template <class Change>
void tray_command(commands::CommandTable& table, std::string key, Change change) {
    table.sync(key, [change](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto handle = TRY(resources().get<TrayHandle>(TRY(args.get<std::uint32_t>("rid")), ctx.window));
        std::lock_guard lock(tray_mutex());
        if (handle->hidden) {
            TRY(change(*handle->hidden, args, ctx));
            return nullptr;
        }
        auto tray = ctx.app.shell->tray();
        if (!tray || tray->id != handle->id) return fail("the tray icon `{}` is gone", handle->id);
        TRY(change(*tray, args, ctx));
        ctx.app.shell->set_tray(std::move(*tray));
        return nullptr;
    });
}

void register_tray(commands::CommandTable& table) {
    table.sync("plugin:tray|new", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto options = TRY(options_of(args));
        shell::TrayModel tray;
        tray.id = TRY(options.opt<std::string>("id")).value_or(generated_id());
        tray.tooltip = TRY(options.opt<std::string>("tooltip")).value_or("");
        tray.title = TRY(options.opt<std::string>("title")).value_or("");
        tray.icon = TRY(image_arg(options, "icon", ctx));
        tray.menu = TRY(tray_menu(options, "menu", ctx));
        std::lock_guard lock(tray_mutex());
        if (auto shown = ctx.app.shell->tray())
            return fail("this desktop shows one tray icon for the application, and `{}` is shown", shown->id);
        auto handle = std::make_shared<TrayHandle>();
        handle->id = tray.id;
        auto rid = TRY(resources().add(ctx.window, handle, kMaxTrays));
        ordered_json answer = ordered_json::array({rid, tray.id});
        ctx.app.shell->set_tray(std::move(tray));
        return answer;
    });
    table.sync("plugin:tray|get_by_id", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto id = TRY(args.get<std::string>("id"));
        auto shown = ctx.app.shell->tray();
        if (!shown || shown->id != id) return nullptr;
        auto handle = std::make_shared<TrayHandle>();
        handle->id = id;
        return TRY(resources().add(ctx.window, handle, kMaxTrays));
    });
    table.sync("plugin:tray|remove_by_id", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto id = TRY(args.get<std::string>("id"));
        std::lock_guard lock(tray_mutex());
        auto shown = ctx.app.shell->tray();
        if (shown && shown->id == id) ctx.app.shell->set_tray(std::nullopt);
        return nullptr;
    });
    auto icon = [](shell::TrayModel& t, const Args& args, const CallContext& ctx) -> Result<void> {
        t.icon = TRY(image_arg(args, "icon", ctx));
        return ok();
    };
    tray_command(table, "plugin:tray|set_icon", icon);
    // Template icons are macOS's; elsewhere the icon is drawn as it is.
    tray_command(table, "plugin:tray|set_icon_with_as_template", icon);
    tray_command(table, "plugin:tray|set_menu", [](shell::TrayModel& t, const Args& args, const CallContext& ctx) -> Result<void> {
        t.menu = TRY(tray_menu(args, "menu", ctx));
        return ok();
    });
    tray_command(table, "plugin:tray|set_tooltip", [](shell::TrayModel& t, const Args& args, const CallContext&) -> Result<void> {
        t.tooltip = TRY(args.opt<std::string>("tooltip")).value_or("");
        return ok();
    });
    tray_command(table, "plugin:tray|set_title", [](shell::TrayModel& t, const Args& args, const CallContext&) -> Result<void> {
        t.title = TRY(args.opt<std::string>("title")).value_or("");
        return ok();
    });
    // Accepted with no effect here: template icons are macOS's, the indicator always opens its
    // menu on a click, and it keeps its pictures where the shell puts them.
    tray_command(table, "plugin:tray|set_icon_as_template", [](shell::TrayModel&, const Args& args, const CallContext&) -> Result<void> {
        TRY(args.get<bool>("asTemplate"));
        return ok();
    });
    tray_command(table, "plugin:tray|set_show_menu_on_left_click",
                 [](shell::TrayModel&, const Args& args, const CallContext&) -> Result<void> {
                     TRY(args.get<bool>("onLeft"));
                     return ok();
                 });
    tray_command(table, "plugin:tray|set_temp_dir_path", [](shell::TrayModel&, const Args& args, const CallContext&) -> Result<void> {
        if (auto path = TRY(args.opt<std::string>("path")); path && !std::filesystem::path(*path).is_absolute())
            return fail("forbidden path: {}", *path);
        return ok();
    });
    table.sync("plugin:tray|set_visible", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto handle = TRY(resources().get<TrayHandle>(TRY(args.get<std::uint32_t>("rid")), ctx.window));
        const bool visible = TRY(args.get<bool>("visible"));
        std::lock_guard lock(tray_mutex());
        auto shown = ctx.app.shell->tray();
        if (visible && handle->hidden) {
            if (shown) return fail("this desktop shows one tray icon for the application, and `{}` is shown", shown->id);
            ctx.app.shell->set_tray(std::exchange(handle->hidden, std::nullopt));
        } else if (!visible && !handle->hidden) {
            if (!shown || shown->id != handle->id) return fail("the tray icon `{}` is gone", handle->id);
            handle->hidden = std::move(shown);
            ctx.app.shell->set_tray(std::nullopt);
        }
        return nullptr;
    });
}

}  // namespace

void register_menus(commands::CommandTable& table) {
    register_menu_tree(table);
    register_menu_items(table);
    register_tray(table);
}

}  // namespace corvane::app::plugins
