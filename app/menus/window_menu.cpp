#include "app/menus/window_menu.h"

#include "app/menus/app_menu.h"
#include "app/menus/labels.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace corvane::app::menus {

namespace {

using shell::MenuItem;

constexpr std::string_view kFocusWindow = "focus_window:";
constexpr std::string_view kFocusTab = "focus_tab:";

MenuItem separator() {
    MenuItem m;
    m.separator = true;
    return m;
}

// The last component of a path, or the whole path when it has none ("/", "..").
std::string last_component(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return path;
    return std::string(name);
}

// One code point of UTF-8 at `i`, or nothing when the bytes there are not a valid sequence.
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) return std::nullopt;
    char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, length};
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Unicode simple case mapping from the C library's built-in UTF-8 locale, whatever locale the
// process runs in; plain ASCII where that locale is missing.
locale_t utf8_locale() {
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

char32_t to_lower(char32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    locale_t locale = utf8_locale();
    if (!locale) return cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

bool has_focus(const std::vector<shell::WindowInfo>& windows) {
    return std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.focused; });
}

}  // namespace

std::string lower_case(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        auto decoded = decode_at(utf8, i);
        if (!decoded) {
            out.push_back(utf8[i++]);  // a stray byte sorts as itself
            continue;
        }
        encode(to_lower(decoded->first), out);
        i += decoded->second;
    }
    return out;
}

MenuItem tab_entry(const OpenTabRef& tab, size_t position) {
    MenuItem m;
    m.id = std::string(kFocusTab) + tab.id;
    m.label = (tab.active ? "✓ " : "  ") + tab.title + (tab.modified ? " •" : "");
    if (position < kTabsWithKeys) m.accelerator = fmt::format("CmdOrCtrl+Alt+{}", position + 1);
    return m;
}

std::string window_name(const shell::WindowInfo& window, const std::optional<std::string>& workspace) {
    if (workspace) return last_component(*workspace);
    // A window without a title of its own would be an empty entry; its label names it.
    if (!window.title.empty()) return window.title;
    return window.label;
}

std::vector<MenuItem> window_menu_tail(const std::vector<shell::WindowInfo>& windows,
                                       const std::map<std::string, std::string>& workspaces,
                                       const std::vector<OpenTabRef>& focused_tabs) {
    std::vector<MenuItem> tail;
    if (!focused_tabs.empty()) {
        tail.push_back(separator());
        for (size_t i = 0; i < focused_tabs.size() && i < kMaxTabEntries; ++i)
            tail.push_back(tab_entry(focused_tabs[i], i));
    }

    struct Entry {
        std::string label, name, key;
        bool focused;
    };
    std::vector<Entry> entries;
    for (const auto& w : windows) {
        auto it = workspaces.find(w.label);
        std::string name = window_name(w, it == workspaces.end() ? std::nullopt : std::optional(it->second));
        std::string key = lower_case(name);
        entries.push_back({w.label, std::move(name), std::move(key), w.focused});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (!entries.empty()) tail.push_back(separator());
    for (const auto& e : entries) {
        MenuItem m;
        m.id = std::string(kFocusWindow) + e.label;
        m.label = (e.focused ? "✓ " : "  ") + e.name;
        tail.push_back(std::move(m));
    }
    return tail;
}

void refresh_window_menu_items(const AppHandle& app) {
    app.shell->post_to_main([app] { refresh_window_menu_items_main_thread(app); });
}

void refresh_window_menu_items_main_thread(const AppHandle& app) {
    auto state = app.states->find<WindowMenuState>();
    if (!state) return;
    std::lock_guard lock(state->window_menu_mutex);
    size_t base = 0;
    {
        std::lock_guard count_lock(state->base_count_mutex);
        base = state->base_count;
    }
    MenuItem* menu = state->window_menu.window_menu();
    if (!menu) return;
    if (base > 0 && menu->children.size() > base) menu->children.resize(base);

    std::map<std::string, std::string> workspaces;  // window label → workspace path
    std::vector<OpenTabRef> tabs;
    auto windows = app.shell->windows();
    if (auto app_state = app.states->find<AppState>()) {
        for (auto& [path, label] : app_state->claims_snapshot()) workspaces[label] = path;
        auto focused = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.focused; });
        if (focused != windows.end()) tabs = app_state->tabs_of(focused->label).value_or(std::vector<OpenTabRef>{});
    }
    for (auto& item : window_menu_tail(windows, workspaces, tabs)) menu->children.push_back(std::move(item));
    app.shell->set_app_menu(state->window_menu.bar);
}

void handle_menu_event(const AppHandle& app, const std::string& id) {
    if (id.starts_with(kFocusWindow)) {
        std::string label = id.substr(kFocusWindow.size());
        if (!app.shell->window(label)) return;  // closed since the menu was built
        (void)app.shell->set_minimized(label, false);
        (void)app.shell->show_window(label);
        (void)app.shell->focus_window(label);
        return;
    }
    if (id.starts_with(kFocusTab)) {
        // The focused window's page owns the tab; with the app in the background nobody does.
        if (!has_focus(app.shell->windows())) return;
        app.emit("focus-tab", id.substr(kFocusTab.size()));
        return;
    }
    if (id.starts_with(kStandardPrefix)) return;
    app.emit("menu-event", id);
}

}  // namespace corvane::app::menus
