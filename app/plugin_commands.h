#pragma once
// The window shell's plugin commands that the pages call ("plugin:dialog|open",
// "plugin:event|emit_to", …): dialogs, the opener, exit, events between windows, and closing and
// titling windows. A call reaches them only when the permission tables allowed it for the calling
// window (app/acl.h); the handlers then hold it to its scope: the opener's URL patterns, and the
// windows a call may name besides its own.
//
// Arguments and answers are those of the plugins' front-end clients:
//   plugin:dialog|open     {options: {title, filters: [{name, extensions}], defaultPath, multiple,
//                          directory, canCreateDirectories}} → null | path | [paths] (multiple)
//   plugin:dialog|save     {options: {title, filters, defaultPath, canCreateDirectories}} → null | path
//   plugin:dialog|message  {message, title, kind: "info"|"warning"|"error", buttons} → the label of
//                          the button chosen ("Ok", "Cancel", "Yes", "No" or a custom label); a
//                          box closed without a choice answers its last button
//   plugin:opener|open_url {url} → null (mail, telephone, HTTP and HTTPS addresses only)
//   plugin:opener|reveal_item_in_dir {paths: [...]} or {path} → null
//   plugin:process|exit    {code} → null (the app's own exit checks still apply)
//   plugin:event|emit      {event, payload} → null, to every window
//   plugin:event|emit_to   {target: label | {kind, label}, event, payload} → null
//   plugin:window|close, plugin:window|destroy {label} → null
//   plugin:window|set_title {label, value} → null
//   plugin:window|set_size {label, value: {Physical: {width, height}} | {Logical: {width, height}}} → null
//   plugin:window|set_position {label, value: {Physical: {x, y}} | {Logical: {x, y}}} → null
//   plugin:window|outer_position {label} → {x, y}, the outer frame's top-left corner, physical pixels
//   plugin:window|scale_factor {label} → the window's scale factor
//                          (these four for the calling window only)
//   plugin:fs|write_text_file {path, data} → null: the text replaces the file whole (atomically,
//                          keeping its permission bits; through a symbolic link to its target);
//                          only where the write scopes allow it: the calling window's workspace,
//                          "~/.corvane" and the temporary folder ("forbidden path: {path}")
//   plugin:path|resolve_directory {directory: 12 | 21, path?} → the temporary or home folder
//   plugin:path|resolve {paths}, join {paths}, normalize {path}, dirname {path},
//                          extname {path}, basename {path, ext?}, is_absolute {path}: path text
//                          only, nothing on disk is looked at
//   plugin:fs|exists, read_file (bytes as numbers), read_text_file, read_dir ([{name,
//                          isDirectory, isFile, isSymlink}]), read_text_file_lines → rid and
//                          read_text_file_lines_next {rid} → the next line | null, mkdir {path,
//                          options: {recursive, mode}}, remove {path, options: {recursive}},
//                          open {path, options} → rid, write {rid, data} → bytes written,
//                          plugin:resources|close {rid}: held to the scopes of the calling
//                          window's grant (reading: the plugin's global scope too; changes: the
//                          grant's own scopes only)
//   plugin:window|get_all_windows, is_*, title, inner_/outer_ position and size,
//                          current_monitor, primary_monitor, available_monitors,
//                          monitor_from_point {x, y}, cursor_position: what the shell knows of
//                          a window ({label} or the calling one); monitors as {name, position:
//                          {x, y}, size: {width, height}, scaleFactor}
//   plugin:webview|get_all_webviews → [{label, windowLabel}], webview_position, webview_size,
//                          print (the page's own print dialog)
//   plugin:event|listen {event} → a listener id, unlisten {event, eventId}: every event reaches
//                          every page through the shell, so these only keep the page's count
//   plugin:notification|notify {options: {title, body, sound?}}, is_permission_granted → true,
//                          request_permission → "granted"
//   plugin:app|identifier, supports_multiple_windows → true
//   plugin:process|restart → the exit checks, then the app starts again
//   plugin:app|shell_version → the toolkit's versions, bundle_type → "appimage" | "deb" | null,
//                          register_listener {event} → id, remove_listener {event, id}
//   plugin:window|theme → "light" | "dark", internal_toggle_maximize (resizable windows only);
//                          activity_name and scene_identifier answer that they are mobile-only
//   plugin:webview|internal_toggle_devtools: the web inspector shown or hidden
//   plugin:notification|show {options} → id, batch {notifications}, get_active / get_pending →
//                          the notices shown and not withdrawn, cancel / remove_active
//                          {notifications?: ids} (none: all), channels, permission_state →
//                          "granted", check_permissions → {display: "granted"}
//   plugin:drag|start_drag {item: [paths]}: files the window may read, dragged out of it (main
//                          windows only)
//   plugin:image|new {rgba, width, height}, from_bytes {bytes}, from_path {path} (PNG) → rid;
//                          rgba {rid}, size {rid}
//   plugin:menu|… and plugin:tray|…: resource-based menus and the one tray icon, over the
//                          shell's menu model (app/plugin_menu.cpp)
#include "platform/commands/command_table.h"
#include "platform/shell/shell.h"

#include <memory>

namespace corvane::app::plugins {

struct PluginOptions {
    // What process|restart starts once the exit is allowed; empty: this executable again.
    std::vector<std::string> restart_argv;
};

std::shared_ptr<commands::CommandTable> build_plugin_table(PluginOptions options = {});

// The file-system plugin's commands (app/plugin_fs.cpp), and the end of a window's open file
// handles when it closes.
void register_fs(commands::CommandTable& table);
void close_window_handles(const std::string& window);

// The path as the calling window may read it (the file plugin's read scopes): absolute, without
// a NUL byte, symbolic links resolved before the scopes are checked, existing.
Result<std::filesystem::path> readable_path(const std::string& text, const commands::CallContext& ctx);
// A regular file's bytes, without blocking on a FIFO or a device, up to the file plugin's limit.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// An image argument as the menu and tray clients pass it: an image's resource id, the bytes of
// a PNG file, or the path of one the window may read. None when the argument is absent or null.
Result<std::optional<shell::TrayIcon>> image_arg(const commands::Args& args, std::string_view key,
                                                 const commands::CallContext& ctx);

// The desktop counterparts of the core app, window and webview commands, the notification
// plugin's registry and the drag-out of files (app/plugin_desktop.cpp); images (app/plugin_image.cpp);
// menus and the tray (app/plugin_menu.cpp).
void register_desktop(commands::CommandTable& table);
void register_images(commands::CommandTable& table);
void register_menus(commands::CommandTable& table);

// The calling window, or the one the call names when the tables give it the same command.
Result<std::string> target_window(const commands::Args& args, const commands::CallContext& ctx, std::string_view key);

// The shell's record of the window, or "window not found: {label}".
Result<shell::WindowInfo> window_info(const commands::CallContext& ctx, const std::string& label);

// The plugins' options objects bind like a command's own arguments, so their errors read alike.
Result<commands::Args> options_of(const commands::Args& args);

// The dialog requests as the front-end's clients word them; failures name the argument the
// way every command's binding errors do.
Result<shell::DialogRequest> open_request(const commands::Args& args);
Result<shell::DialogRequest> save_request(const commands::Args& args);
Result<shell::DialogRequest> message_request(const commands::Args& args);
ordered_json dialog_result(const shell::DialogRequest& request, const shell::DialogAnswer& answer);

// Event names keep to letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

}  // namespace corvane::app::plugins
