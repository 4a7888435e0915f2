// The built-in command permissions: one manifest per plugin of the window shell and the four
// capabilities in force. The manifests follow one rule (an "allow-" and a "deny-" permission per
// command, "_" written "-"), with the few departures spelled out below.
#include "app/acl.h"


namespace corvane::app::acl {

namespace {

using Names = std::vector<std::string_view>;

std::string suffix(std::string_view command) {
    std::string s(command);
    for (auto& c : s)
        if (c == '_') c = '-';
    return s;
}

std::string allow_id(std::string_view command) { return "allow-" + suffix(command); }

void add_permission(PluginManifest& m, Permission p) {
    std::string id = p.identifier;
    m.permissions[id] = std::move(p);
}

// The manifest the rule generates for `commands`, with a default set granting `defaults`.
PluginManifest generated(std::string key, const Names& commands, const Names& defaults) {
    PluginManifest m;
    m.key = std::move(key);
    for (auto command : commands) {
        add_permission(m, {allow_id(command), {std::string(command)}, {}, std::nullopt});
        add_permission(m, {"deny-" + suffix(command), {}, {std::string(command)}, std::nullopt});
    }
    PermissionSet def{"default", {}};
    for (auto command : defaults) def.members.push_back(allow_id(command));
    m.default_set = std::move(def);
    return m;
}

std::vector<ScopeValue> paths(const Names& patterns) {
    std::vector<ScopeValue> values;
    for (auto p : patterns) values.push_back({ScopeValue::Kind::path, std::string(p)});
    return values;
}

std::vector<ScopeValue> urls(const Names& patterns) {
    std::vector<ScopeValue> values;
    for (auto p : patterns) values.push_back({ScopeValue::Kind::url, std::string(p)});
    return values;
}

const Names app_commands = {
    "version", "name", "shell_version", "identifier", "bundle_type", "app_show", "app_hide", "set_app_theme",
    "set_dock_visibility", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
    "register_listener", "remove_listener", "supports_multiple_windows"};
const Names app_defaults = {"version",    "name",          "shell_version",   "identifier",
                                "bundle_type", "register_listener", "remove_listener", "supports_multiple_windows"};

const Names event_commands = {"listen", "unlisten", "emit", "emit_to"};
const Names image_commands = {"new", "from_bytes", "from_path", "rgba", "size"};

const Names menu_commands = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};

const Names path_commands = {"resolve_directory", "resolve", "normalize", "join",
                                 "dirname",           "extname", "basename",  "is_absolute"};

const Names tray_commands = {"new",          "get_by_id",         "remove_by_id",         "set_icon",
                                 "set_menu",     "set_tooltip",       "set_title",            "set_visible",
                                 "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                                 "set_show_menu_on_left_click"};

const Names webview_commands = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "print", "create_webview",
    "create_webview_window", "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom",
    "set_webview_background_color", "set_webview_auto_resize", "webview_close", "webview_hide", "webview_show",
    "reparent", "clear_all_browsing_data"};
const Names webview_defaults = {"get_all_webviews", "webview_position", "webview_size",
                                    "internal_toggle_devtools"};

const Names window_defaults = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
const Names window_others = {
    "create", "center", "request_user_attention", "set_resizable", "set_maximizable", "set_minimizable",
    "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show", "hide", "close",
    "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
    "set_visible_on_all_workspaces", "set_content_protected", "set_size", "set_min_size", "set_max_size",
    "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_focus",
    "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
    "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
    "set_progress_bar", "set_badge_count", "set_overlay_icon", "set_badge_label", "set_icon",
    "set_title_bar_style", "set_theme", "toggle_maximize", "set_background_color", "set_enabled"};

const Names notification_commands = {
    "is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
    "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
    "list_channels", "delete_channel", "create_channel", "permission_state"};

const Names fs_commands = {
    "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
    "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
    "seek", "size", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"};

std::vector<std::string> strings(const Names& names) { return {names.begin(), names.end()}; }

PluginManifest window_manifest() {
    Names all = window_defaults;
    all.insert(all.end(), window_others.begin(), window_others.end());
    return generated("core:window", all, window_defaults);
}

PluginManifest dialog_manifest() {
    PluginManifest m = generated("dialog", {"message", "save", "open"}, {});
    // Question and confirmation boxes are message boxes with other buttons.
    for (auto alias : {"ask", "confirm"}) {
        add_permission(m, {std::string("allow-") + alias, {"message"}, {}, std::nullopt});
        add_permission(m, {std::string("deny-") + alias, {}, {"message"}, std::nullopt});
    }
    m.default_set->members = {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"};
    return m;
}

PluginManifest opener_manifest() {
    PluginManifest m = generated("opener", {"open_url", "open_path", "reveal_item_in_dir"}, {});
    add_permission(m, {"allow-default-urls", {}, {}, ScopeLists{urls({"mailto:*", "tel:*", "http://*", "https://*"}), {}}});
    m.default_set->members = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
    return m;
}

PluginManifest fs_manifest() {
    PluginManifest m = generated("fs", fs_commands, {});
    // One permission for the pair that reads a text file line by line, and one for the three
    // commands that write through a handle.
    m.permissions["allow-read-text-file-lines"].commands = {"read_text_file_lines", "read_text_file_lines_next"};
    m.permissions["allow-write-file"].commands = {"write_file", "open", "write"};
    add_permission(m, {"create-app-specific-dirs", {"mkdir"}, {}, std::nullopt});
    add_permission(m, {"read-app-specific-dirs-recursive",
                       strings({"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                "read_text_file_lines_next", "exists"}),
                       {},
                       std::nullopt});
    // Carries a capability's global patterns; grants nothing by itself.
    add_permission(m, {"scope", {}, {}, std::nullopt});
    // Webview data folders of other platforms: nothing to deny here.
    add_permission(m, {"deny-webview-data-linux", {}, {}, std::nullopt});
    add_permission(m, {"deny-webview-data-windows", {}, {}, std::nullopt});
    m.sets["deny-default"] = {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}};
    m.default_set->members = {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"};
    return m;
}

PluginManifest core_manifest() {
    PluginManifest m;
    m.key = "core";
    m.default_set = PermissionSet{
        "default",
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
         "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
    return m;
}

}  // namespace

std::vector<PluginManifest> builtin_manifests() {
    std::vector<PluginManifest> m;
    m.push_back(core_manifest());
    m.push_back(generated("core:app", app_commands, app_defaults));
    m.push_back(generated("core:event", event_commands, event_commands));
    m.push_back(generated("core:image", image_commands, image_commands));
    m.push_back(generated("core:menu", menu_commands, menu_commands));
    m.push_back(generated("core:path", path_commands, path_commands));
    m.push_back(generated("core:resources", {"close"}, {"close"}));
    m.push_back(generated("core:tray", tray_commands, tray_commands));
    m.push_back(generated("core:webview", webview_commands, webview_defaults));
    m.push_back(window_manifest());
    m.push_back(dialog_manifest());
    m.push_back(generated("drag", {"start_drag"}, {"start_drag"}));
    m.push_back(fs_manifest());
    m.push_back(generated("notification", notification_commands, notification_commands));
    m.push_back(opener_manifest());
    m.push_back(generated("process", {"exit", "restart"}, {"exit", "restart"}));
    m.push_back(generated("updater", {"check", "download", "install", "download_and_install"},
                          {"check", "download", "install", "download_and_install"}));
    return m;
}

std::vector<Capability> builtin_capabilities() {
    // Read anywhere outside hidden folders, and one level into a hidden folder.
    const ScopeLists file_scope{paths({"**", "/**", "$HOME/**", "$TEMP/**", "**/.*/**", "/**/.*/**", "$HOME/**/.*/**"}),
                                {}};
    // Writing, making folders and removing stay below the calling window's workspace, the app's
    // own folder and the temporary folder, outside hidden folders. A page shows documents it
    // cannot vouch for; it must not be able to rewrite the rest of the disk (shell start-up
    // files, a repository's hooks, other programs' settings). These commands are not admitted
    // by the global scope (see FsAccess).
    const ScopeLists write_scope{
        paths({"$WORKSPACE/*", "$WORKSPACE/*/**", "$HOME/.corvane/*", "$HOME/.corvane/*/**", "$TEMP/*", "$TEMP/*/**"}),
        {}};
    const ScopeLists global_fs_scope{
        paths({"**", "/**", "$HOME/**", "$HOME/.corvane/**", "$TEMP/**", "**/.*", "/**/.*", "$HOME/**/.*",
               "**/.*/**", "/**/.*/**", "$HOME/**/.*/**"}),
        {}};

    std::vector<Capability> capabilities;
    capabilities.push_back(Capability{
        "default",
        "",
        true,
        {"aside", "auth-window", "browser-gate", "main*", "print-exec", "print-window"},
        {},
        {
            {"core:default", std::nullopt},
            {"core:webview:allow-print", std::nullopt},
            {"core:window:allow-close", std::nullopt},
            {"core:window:allow-destroy", std::nullopt},
            {"core:window:allow-set-title", std::nullopt},
            {"core:window:allow-start-dragging", std::nullopt},
            {"dialog:default", std::nullopt},
            {"notification:default", std::nullopt},
            {"opener:default", std::nullopt},
            {"fs:default", std::nullopt},
            {"fs:allow-read-file", file_scope},
            {"fs:allow-write-file", write_scope},
            {"fs:allow-write-text-file", write_scope},
            {"fs:allow-mkdir", write_scope},
            {"fs:allow-remove", write_scope},
            {"fs:scope", global_fs_scope},
        }});
    capabilities.push_back(Capability{
        "pro",
        "Updating and restarting the application is granted here, in the configuration itself, so that it "
        "cannot be lost with a capability file that this list does not name.",
        true,
        {"main*", "auth-window", "print-window", "print-exec"},
        {},
        {{"updater:default", std::nullopt},
         {"process:default", std::nullopt},
         {"process:allow-restart", std::nullopt},
         {"drag:default", std::nullopt},
         {"drag:allow-start-drag", std::nullopt}}});
    capabilities.push_back(Capability{"tray-popover",
                                      "",
                                      true,
                                      {"tray-popover"},
                                      {},
                                      {{"core:event:allow-listen", std::nullopt},
                                       {"core:event:allow-unlisten", std::nullopt},
                                       {"core:window:allow-start-dragging", std::nullopt}}});
    capabilities.push_back(Capability{
        "rec-puck",
        "The recording drop. Inline rather than a file in capabilities/, because this config lists what it allows "
        "and a file outside that list is simply not read \xe2\x80\x94 which is how the drop ended up able to call "
        "commands while every listen and resize was refused. It listens for recording state, and it resizes and "
        "moves itself: the window is only as big as what it draws, so the desktop underneath keeps its clicks, and "
        "it grows when opened or when the microphone goes quiet.",
        true,
        {"rec-puck"},
        {},
        {{"core:event:allow-listen", std::nullopt},
         {"core:event:allow-unlisten", std::nullopt},
         {"core:window:allow-set-size", std::nullopt},
         {"core:window:allow-set-position", std::nullopt},
         {"core:window:allow-outer-position", std::nullopt},
         {"core:window:allow-scale-factor", std::nullopt},
         {"core:window:allow-start-dragging", std::nullopt}}});
    return capabilities;
}

}  // namespace corvane::app::acl
