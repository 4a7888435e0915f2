#pragma once
// The application menu on GTK: a menu bar at the top of every main window, drawn from the
// shell's menu model and kept in step with it. Part of the GTK module only; GTK's types are
// named here, never included.
//
// Keys: while the page has the keyboard focus it sees every key first, and a menu accelerator
// acts only on keys the page leaves alone. The embedded terminal and the editors keep Ctrl+D,
// Ctrl+W, Ctrl+Z and the rest; elsewhere in the page the accelerators work as usual.
#include "platform/shell/shell.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace corvane::shell::gtk_menu {

// An accelerator of the menu model ("CmdOrCtrl+Shift+S") as GTK's accelerator text
// ("<Control><Shift>s"), or empty when it names no key this desktop has. Here Control does what
// Command does on macOS, so CmdOrCtrl and Cmd are both Control; a Ctrl beside one of them (the
// macOS Control key next to Command) is Super, and so are Super and Meta.
inline std::string gtk_accelerator_text(std::string_view accelerator) {
    bool control = false, shift = false, alt = false, super = false;
    bool has_command = false;
    for (std::string_view name : {"CmdOrCtrl", "CommandOrControl", "Cmd+", "Command+"})
        if (accelerator.find(name) != std::string_view::npos) has_command = true;
    std::string key;
    size_t start = 0;
    while (start <= accelerator.size()) {
        size_t plus = accelerator.find('+', start);
        // A "+" right after a "+" (or at the very end) is the key itself.
        if (plus == start && start + 1 == accelerator.size()) plus = std::string_view::npos;
        std::string_view part =
            accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Cmd" || part == "Command") {
            control = true;
        } else if (part == "Super" || part == "Meta") {
            super = true;
        } else if (part == "Ctrl" || part == "Control") {
            (has_command ? super : control) = true;
        } else if (part == "Alt" || part == "Option") {
            alt = true;
        } else if (part == "Shift") {
            shift = true;
        } else {
            if (!key.empty() || part.empty()) return {};
            static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
                {"=", "equal"},       {"-", "minus"},        {"`", "grave"},        {",", "comma"},
                {".", "period"},      {"/", "slash"},        {";", "semicolon"},    {"'", "apostrophe"},
                {"[", "bracketleft"}, {"]", "bracketright"}, {"\\", "backslash"},   {"+", "plus"},
                {"Plus", "plus"},     {"Left", "Left"},      {"Right", "Right"},    {"Up", "Up"},
                {"Down", "Down"},     {"Enter", "Return"},   {"Return", "Return"},  {"Tab", "Tab"},
                {"Space", "space"},   {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Esc", "Escape"},
                {"Escape", "Escape"}, {"Home", "Home"},      {"End", "End"},        {"PageUp", "Page_Up"},
                {"PageDown", "Page_Down"}, {"Insert", "Insert"},
            };
            for (const auto& [name, gtk] : kNames)
                if (part == name) key = gtk;
            if (key.empty() && part.size() == 1) {
                char c = part[0];
                if (c >= 'A' && c <= 'Z') key = static_cast<char>(c - 'A' + 'a');
                else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key = c;
            }
            if (key.empty() && part.size() >= 2 && part.size() <= 3 && part[0] == 'F') {
                int n = 0;
                for (char c : part.substr(1)) n = (c >= '0' && c <= '9' && n >= 0) ? n * 10 + (c - '0') : -1;
                if (n >= 1 && n <= 24) key = std::string(part);
            }
            if (key.empty()) return {};
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (key.empty()) return {};
    std::string out;
    if (control) out += "<Control>";
    if (shift) out += "<Shift>";
    if (alt) out += "<Alt>";
    if (super) out += "<Super>";
    return out + key;
}

// Puts the page into its window. A main window gets the menu bar above the page; `chosen` is
// called on the main thread with the id of every app item the user picks there. Standard items
// (editing and window actions) are carried out here and never reach `chosen`.
void add_window_content(GtkWidget* window, GtkWidget* webview, bool with_menu_bar,
                        std::function<void(const std::string& id)> chosen);

// The widget of one item of the model, for the menu bar and the page's context menus alike: a
// separator, a check item or a plain label (an underscore in a window or tab name is shown, not
// taken as a mnemonic), enabled as the model says. Its submenu and what it does are the
// caller's.
GtkWidget* new_item_widget(const MenuItem& item);

// Main thread: the menu model every bar shows from now on. Bars change only where the model
// changed, so an open menu stays open while the Window menu's tail is rebuilt below it.
void show_model(const std::vector<MenuItem>& model);

}  // namespace corvane::shell::gtk_menu
