#pragma once
// The application menu: six menus (the app's own, File, Edit, View, Window, Help) built from the
// label table in one language, installed on the window shell, and rebuilt whole when the
// front-end switches the language. The Window menu's fixed head is built here; its tail of tabs
// and windows belongs to window_menu.h.
#include "platform/app_handle.h"
#include "platform/commands/command_table.h"
#include "platform/shell/shell.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::menus {

// Fixed items at the head of the Window menu in every language.
inline constexpr size_t kWindowFixedItems = 9;

struct BuiltMenu {
    std::vector<shell::MenuItem> bar;  // the six menus, in order
    size_t window_index = 0;           // which of them is the Window menu
    size_t base_count = kWindowFixedItems;
};

BuiltMenu build_app_menu(std::string_view lang);

// The installed menu bar as the app last gave it to the shell, and which of its menus is the
// Window menu; the shell takes the menu as a whole, so a change to the Window menu's tail
// installs the bar again.
struct InstalledBar {
    std::vector<shell::MenuItem> bar;
    size_t window_index = 0;
    shell::MenuItem* window_menu() { return window_index < bar.size() ? &bar[window_index] : nullptr; }
};

// Managed state, registered once by the setup step. Each field has its own lock; the rebuild of
// the Window menu holds `window_menu_mutex` throughout and `base_count_mutex` only to read.
struct WindowMenuState {
    std::mutex window_menu_mutex;
    InstalledBar window_menu;

    std::mutex base_count_mutex;
    size_t base_count = kWindowFixedItems;
};

// The language code last applied by set_menu_language: the code as asked, not the column it
// selects. Starts out as the language the environment gave.
class AppliedMenuLang {
public:
    explicit AppliedMenuLang(std::string initial) : code_(std::move(initial)) {}
    bool is(std::string_view code) const;
    void store(std::string code);

private:
    mutable std::mutex mutex_;
    std::string code_;
};

// The process-wide one, created on first use from the environment's language.
AppliedMenuLang& applied_menu_lang();

// The setup step's part: build the menu in the start-up language, register WindowMenuState and
// install the menu.
void install_app_menu(const AppHandle& app);

// Rebuilds and installs the whole menu in `lang` unless `applied` already holds that code; then
// posts a refill of the Window menu's tail. The new menu replaces the Window menu in
// WindowMenuState when that is registered. The menu is our own model, so building and installing
// it cannot fail.
void set_menu_language(const AppHandle& app, const std::string& lang, AppliedMenuLang& applied);

// set_menu_language {lang} → null.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::app::menus
