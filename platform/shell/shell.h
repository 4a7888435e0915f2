#pragma once
// The window shell: windows, webviews, monitors, events into pages, menus, tray and notices,
// behind one interface with two backends — GTK/WebKitGTK for real windows and an in-memory
// headless model for tests, driven over standard input and output.
//
// Every method may be called from any thread; the backend carries work to its main loop itself.
#include "core/json.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

inline constexpr std::string_view kAllWindows = "*";

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

// The frame a window system draws around a window's inner (content) area, physical pixels.
struct Chrome {
    int left = 0, top = 28, right = 0, bottom = 0;
};

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// Sizes and positions of a new window are logical pixels (physical = logical × the monitor's
// scale); everything read back from a window, and every later change, is in physical pixels.
struct WindowSpec {
    std::string label;
    std::string page = "index.html";  // front-end page the webview loads
    std::string title;
    int width = 800, height = 600;          // inner size, logical pixels
    int min_width = 0, min_height = 0;       // minimum inner size, logical pixels
    std::optional<int> x, y;                 // outer position, logical; centred when absent
    std::optional<Rgba> background;          // window and webview background; the shell's own when absent
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;          // also kept out of the pager
    // For floating overlays drawn by their page (the recording puck):
    bool transparent = false;  // window and webview see-through where the page draws nothing
    bool shadow = true;        // false: no drop shadow around the window
    bool sticky = false;       // shown on every workspace
    // False: the window never takes the keyboard focus, not even when it is shown, so the
    // application the person works in stays active.
    bool accept_focus = true;
    bool utility = false;      // a utility window to the window manager, not a normal one
};

struct WindowInfo {
    std::string label;
    std::string title;
    std::string page;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    int outer_x = 0, outer_y = 0, outer_w = 0, outer_h = 0;  // physical pixels
    int inner_w = 0, inner_h = 0;
    int min_inner_w = 0, min_inner_h = 0;  // logical pixels, as asked at creation
    double scale = 1.0;
    std::optional<Rgba> background;
    // As asked at creation.
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool shadow = true;
    bool sticky = false;
    bool accept_focus = true;
    bool utility = false;
    // The icon the window system holds for the window, read back from it; 0 × 0: none.
    int icon_w = 0, icon_h = 0;
    bool devtools_open = false;  // the web inspector is shown for the window's page
};

struct Monitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;  // physical pixels
    double scale = 1.0;
    bool primary = false;
};

// A menu tree the backends render (GTK menu bar) or keep for inspection (headless).
struct MenuItem {
    std::string id;           // empty for separators and submenus without an action
    std::string label;
    std::string accelerator;  // "CmdOrCtrl+S" style
    bool separator = false;
    bool enabled = true;
    std::optional<bool> checked;
    std::vector<MenuItem> children;
};

// A picture for the tray or a window's icon: straight (not premultiplied) RGBA rows, top to
// bottom. The same name always stands for the same pixels, so a backend may keep what it made of
// a picture by its name.
struct TrayIcon {
    std::string name;
    int width = 0, height = 0;
    std::string rgba;  // width × height × 4 bytes
};

struct TrayModel {
    std::string id;
    std::string tooltip;
    std::string title;
    std::vector<MenuItem> menu;
    std::optional<TrayIcon> icon;
};

struct Notification {
    std::string title;
    std::string body;
    std::string sound;
    // Names the notice for a later withdrawal; 0: it cannot be withdrawn.
    std::uint64_t id = 0;
    bool withdrawn = false;  // taken down again (as the shell records it)
};

// Files dragged out of a window, as the shell started the drag.
struct DragRecord {
    std::string window;
    std::vector<std::string> paths;  // absolute, existing files or folders
};

// A menu shown at the pointer (or at a point of the window's inner area, physical pixels).
struct PopupRecord {
    std::string window;
    std::vector<MenuItem> menu;
    std::optional<Point> at;
};

// Dialogs a page asks for: choosing files or folders to open, a file to save, a message box.
enum class DialogKind { open, save, message };
enum class MessageLevel { info, warning, error };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" stands for any
};

struct DialogRequest {
    DialogKind kind = DialogKind::open;
    std::string title;
    // Open and save.
    std::optional<std::string> default_path;  // a folder to start in, or a file to propose
    std::vector<FileFilter> filters;
    bool directory = false;  // open: folders instead of files
    bool multiple = false;   // open: any number of items
    bool can_create_directories = true;
    // Message box.
    std::string message;
    MessageLevel level = MessageLevel::info;
    std::vector<std::string> buttons;  // in order; closing the box answers the last one
};

struct DialogAnswer {
    bool cancelled = false;
    std::vector<std::string> paths;  // open: what was chosen; save: the one file
    std::string button;              // message: the label of the button that ended it
};

// An answer queued by the driver for the next dialog, in place of a person. A message box takes
// `button` when it names one of its buttons, and is closed otherwise; open and save dialogs take
// `paths`, and are cancelled by `cancel` or when no path is given.
struct QueuedDialogAnswer {
    bool cancel = false;
    std::vector<std::string> paths;
    std::optional<std::string> button;
};

// A dialog as the driver sees it: asked by a window, answered or still open.
struct DialogRecord {
    std::string window;
    DialogRequest request;
    std::string answered_by;  // "queue", "user" or "nobody" (no one to ask); empty while open
    std::optional<DialogAnswer> answer;
};

using DialogDone = std::function<void(DialogAnswer)>;

// A script the driver runs in a window's top frame.
struct PageScript {
    std::string label;
    std::string source;
    // The source is the body of an async function whose awaited value is the answer, and in it
    // `invoke(cmd, args)` calls commands exactly as the page's own client does.
    bool page_function = false;
    // Runs in the driver's own script world: it shares the page's document but none of its
    // script globals, and there `__corvane_delivered` lists the names of the events this page was
    // given (while the driver is attached).
    bool driver_world = false;
};

struct CommandCall {
    std::string window;  // label of the calling window
    std::string name;
    json args;           // one JSON object of camelCase arguments
    // True when the call comes from the app's own page in the window's top frame (or from the
    // driver, which stands in for it); anything else is a remote origin.
    bool local_origin = true;
};

// Answers a command call; the shell guarantees it is used at most once. Records keep their
// declared member order.
using Reply = std::function<void(Result<ordered_json>)>;

enum class WindowEventKind { destroyed, focus_changed, iconify_changed, moved, resized };

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    bool value = false;  // focus gained / iconified
};

// What the app gives the shell before the loop runs. Every handler runs on the main thread
// except on_command, which is called from the thread that delivered the call and must not block.
struct Handlers {
    std::function<void(CommandCall, Reply)> on_command;
    std::function<void(const WindowEvent&)> on_window_event;
    std::function<bool()> on_exit_requested;  // false vetoes the exit
    std::function<void(const std::vector<std::string>& urls)> on_open_urls;
    std::function<void(const std::string& menu_id)> on_menu_event;
    std::function<void(const std::string& button)> on_tray_click;
    std::function<Result<void>()> on_ready;  // the setup step; a failure ends start-up
    std::function<json()> describe_commands;  // name → mode of every registered command
};

// Sees every emitted event, its payload as the JSON text the pages are given (keys in the order
// they go out); the stdio driver uses it to mirror events to its peer.
using EventObserver =
    std::function<void(std::string_view name, std::string_view payload_json, std::string_view target)>;

class Shell {
public:
    virtual ~Shell() = default;

    virtual std::string_view backend() const = 0;  // "headless" or "gtk"
    // The versions of the toolkit and web engine the windows are made with ("GTK 3.24.38,
    // WebKitGTK 2.46.6"); the headless shell names itself.
    virtual std::string toolkit_version() const = 0;

    // Creates the configured windows, runs on_ready, then the loop until exit(); returns the exit
    // status, or the setup step's error.
    virtual Result<int> run(Handlers handlers, std::vector<WindowSpec> initial_windows) = 0;
    virtual void post_to_main(std::function<void()> task) = 0;
    // Runs `task` on the main loop once `delay` has passed.
    virtual void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;
    virtual void exit(int status) = 0;

    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual std::vector<WindowInfo> windows() const = 0;
    virtual std::optional<WindowInfo> window(std::string_view label) const = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<void> set_minimized(std::string_view label, bool minimized) = 0;
    virtual Result<void> destroy_window(std::string_view label) = 0;
    virtual Result<void> set_fullscreen(std::string_view label, bool fullscreen) = 0;
    virtual Result<void> set_maximized(std::string_view label, bool maximized) = 0;
    // Shows the web inspector of the window's page, or hides it when it is shown.
    virtual Result<void> toggle_devtools(std::string_view label) = 0;
    // "light" or "dark": what the desktop's theme asks windows to look like.
    virtual std::string theme() const = 0;
    // Starts a drag of the files out of the window, to be dropped on another program (a file
    // manager, a mail). The paths are absolute and name existing files or folders.
    virtual Result<void> start_drag(std::string_view label, std::vector<std::string> paths) = 0;
    // Every drag started since start, oldest first.
    virtual std::vector<DragRecord> drags() const = 0;
    // Shows a context menu over the window; a choice reaches on_menu_event with the item's id.
    virtual Result<void> popup_menu(std::string_view label, std::vector<MenuItem> menu, std::optional<Point> at) = 0;
    virtual std::vector<PopupRecord> popups() const = 0;
    // Lets the person move the window with the pointer, as if they had grabbed its title bar
    // (for undecorated windows that draw their own handle).
    virtual Result<void> start_dragging(std::string_view label) = 0;
    // Moves the window's outer (frame) top-left corner, physical pixels.
    virtual Result<void> set_window_position(std::string_view label, int x, int y) = 0;
    // Sets the inner (content) size, physical pixels; the window system may keep it at or above
    // the window's minimum size.
    virtual Result<void> set_window_size(std::string_view label, int width, int height) = 0;
    virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
    // Runs a script in the window's page and answers its value as JSON.
    virtual Result<json> eval_script(std::string_view label, std::string_view script) = 0;
    // The driver's scripts: in the page as it is, as the page's own command client, or in the
    // driver's world; answers the value as JSON.
    virtual Result<json> run_script(const PageScript& script) = 0;
    // A PNG picture of what the window's page shows.
    virtual Result<std::string> snapshot(std::string_view label) = 0;

    virtual std::vector<Monitor> monitors() const = 0;
    // Where the pointer is, physical pixels; none when the shell cannot tell.
    virtual std::optional<Point> cursor_position() const = 0;

    // Sees every window event after the app's own handler, on the main thread. Observers stay
    // for the life of the shell.
    virtual void add_window_observer(std::function<void(const WindowEvent&)> observer) = 0;

    // Sends a named event to every window's page (target "*") or to one window; the value's
    // object keys go out in ascending order.
    virtual void emit(std::string_view name, const json& payload, std::string_view target = kAllWindows) = 0;
    // The same with a payload that is already JSON text, which goes out as it is: for payloads
    // whose keys have an order of their own, and for high-rate events whose producer can write
    // the text faster than it can build a JSON value (terminal output). The text must be one
    // valid JSON value.
    virtual void emit_text(std::string_view name, std::string_view payload_json,
                           std::string_view target = kAllWindows) = 0;

    virtual void set_event_observer(EventObserver observer) = 0;

    virtual void set_app_menu(std::vector<MenuItem> menu) = 0;
    virtual std::vector<MenuItem> app_menu() const = 0;
    virtual void set_tray(std::optional<TrayModel> tray) = 0;
    virtual std::optional<TrayModel> tray() const = 0;
    virtual void show_notification(const Notification& notice) = 0;
    virtual std::vector<Notification> notifications() const = 0;
    // Takes down the notice shown with this id, if it is still shown.
    virtual void withdraw_notification(std::uint64_t id) = 0;

    // Shows a dialog over the window (unparented when it has none) and calls `done` once, on the
    // main thread, with what was chosen. A queued answer is used instead of asking anyone; with
    // none queued the GTK shell asks the user and the headless shell answers as if dismissed.
    virtual void show_dialog(std::string_view label, DialogRequest request, DialogDone done) = 0;
    virtual void queue_dialog_answer(QueuedDialogAnswer answer) = 0;
    // Every dialog shown since start, oldest first.
    virtual std::vector<DialogRecord> dialogs() const = 0;

    // Replaces the monitor layout, the pointer position and the frame drawn around decorated
    // windows; only a backend that models them (headless) can do it.
    virtual Result<void> set_monitors(std::vector<Monitor> monitors) = 0;
    virtual Result<void> set_cursor_position(Point point) = 0;
    virtual Result<void> set_window_chrome(Chrome chrome) = 0;
};

json to_json(const WindowInfo& info);
json to_json(const Monitor& monitor);
std::string to_hex(const Rgba& colour);  // "#1C1F26"; alpha only when not opaque
json to_json(const MenuItem& item);
json to_json(const TrayModel& tray);
json to_json(const Notification& notice);
json to_json(const DragRecord& drag);
Result<Monitor> monitor_from_json(const json& value);
json to_json(const DialogRecord& record);
// {"paths":[…]}, {"cancel":true} or {"button":"Yes"}; other keys are refused.
Result<QueuedDialogAnswer> queued_dialog_answer_from_json(const json& value);

// A front-end file answering a page request.
struct PageAsset {
    std::string bytes;
    std::string content_type;
};

struct ShellOptions {
    // Resolves a request path of the app's own origin ("/index.html", "/assets/x.js").
    std::function<std::optional<PageAsset>(std::string_view path)> resolve_page;
    // Whether a window's page may load this local file (an absolute path with symbolic links
    // resolved) through the local-file protocol "asset://localhost/{path}".
    std::function<bool(std::string_view window_label, const std::string& canonical_path)> allow_local_file;
    // The icon of every window the shell creates (window managers show it in their task lists
    // and title bars); none: the window system's own.
    std::optional<TrayIcon> window_icon;
};

// Picks the backend: CORVANE_SHELL=headless|gtk, else GTK when there is a display (and the
// build has it), headless otherwise. CORVANE_DRIVER=stdio attaches the stdio driver to the GTK
// backend too; CORVANE_DRIVER=off detaches it from the headless one.
Result<std::unique_ptr<Shell>> make_shell(ShellOptions options);

}  // namespace corvane::shell
