#pragma once
// The texts of the application menu and the tray in four languages (Korean, Japanese, simplified
// Chinese, English), and the choice of language from the locale.
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::app::menus {

// One row of the label table: the key (an item id or a title key), then its label per language.
struct LabelRow {
    std::string_view key, korean, japanese, chinese, english;
};

// Every row, in table order; looked up front to back.
std::span<const LabelRow> menu_label_table();

// The label of `key` in the column `lang` selects: "ko" Korean, "ja" Japanese, "zh", "zh-CN" and
// "zh-Hans" Chinese, anything else English (codes compare exactly, case included). A key that is
// not in the table is its own label.
std::string menu_label(std::string_view lang, std::string_view key);

// The items the window system performs itself (editing and window actions), as ids of the menu
// model. They never reach the menu-event handler; the GTK menu bar carries them out.
inline constexpr std::string_view kStandardPrefix = "standard:";
enum class Standard { cut, copy, paste, select_all, minimize, maximize, fullscreen, close_window, hide };
std::string standard_id(Standard item);    // "standard:cut", …
std::string standard_label(std::string_view lang, Standard item);

// The language code of a locale name such as "ja_JP.UTF-8": "ko", "ja", "zh-CN" or "en".
std::string menu_lang_for_locale(std::string_view locale);

// The language at start-up: from LC_ALL, else LC_MESSAGES, else LANG — the first one set to a
// non-empty UTF-8 value, as the C library reads the locale — else English.
using EnvLookup = std::function<const char*(const char* name)>;
std::string initial_menu_lang(const EnvLookup& env);
std::string initial_menu_lang();  // from this process's environment

}  // namespace corvane::app::menus
