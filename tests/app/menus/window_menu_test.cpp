#include "app/menus/window_menu.h"

#include "app/menus/app_menu.h"
#include "platform/shell/headless_shell.h"

#include <gtest/gtest.h>

namespace corvane::app::menus {
namespace {

using shell::MenuItem;
using shell::WindowInfo;

WindowInfo window(std::string label, std::string title, bool focused = false) {
    WindowInfo w;
    w.label = std::move(label);
    w.title = std::move(title);
    w.focused = focused;
    return w;
}

// "id | label | accelerator" per entry, "—" per separator.
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.separator ? "—" : i.id + " | " + i.label + (i.accelerator.empty() ? "" : " | " + i.accelerator));
    return out;
}

TEST(MenuWindowTail, TabsOfTheFocusedWindowThenEveryWindowByName) {
    std::vector<WindowInfo> windows = {window("main", "Corvane Pro"), window("main-2", "Corvane Pro", true),
                                       window("aside", "Aside")};
    std::map<std::string, std::string> workspaces = {{"main", "/work/gamma"}, {"main-2", "/work/Beta"}};
    std::vector<OpenTabRef> tabs = {{"a", "notes.md", true, true}, {"b", "todo.txt", false, false},
                                    {"c", "plan_v2.md", true, false}};
    EXPECT_EQ(lines(window_menu_tail(windows, workspaces, tabs)), (std::vector<std::string>{
                                                                      "—",
                                                                      "focus_tab:a | ✓ notes.md • | CmdOrCtrl+Alt+1",
                                                                      "focus_tab:b |   todo.txt | CmdOrCtrl+Alt+2",
                                                                      "focus_tab:c |   plan_v2.md • | CmdOrCtrl+Alt+3",
                                                                      "—",
                                                                      "focus_window:aside |   Aside",
                                                                      "focus_window:main-2 | ✓ Beta",
                                                                      "focus_window:main |   gamma",
                                                                  }));
}

TEST(MenuWindowTail, WithoutTabsOrFocusOnlyWindowsFollow) {
    std::vector<WindowInfo> windows = {window("main", "Corvane Pro"), window("tray-popover", "")};
    EXPECT_EQ(lines(window_menu_tail(windows, {}, {})),
              (std::vector<std::string>{"—", "focus_window:main |   Corvane Pro",
                                        "focus_window:tray-popover |   tray-popover"}));
    EXPECT_TRUE(window_menu_tail({}, {}, {}).empty());
}

TEST(MenuWindowTail, AtMostThirtyTabsAndKeysForTheFirstNine) {
    std::vector<OpenTabRef> tabs;
    for (int i = 0; i < 35; ++i) tabs.push_back({"t" + std::to_string(i), "tab " + std::to_string(i), false, i == 31});
    auto tail = window_menu_tail({window("main", "Corvane Pro", true)}, {}, tabs);
    ASSERT_EQ(tail.size(), 1u + 30u + 2u);
    for (size_t i = 0; i < 30; ++i) {
        const MenuItem& entry = tail[1 + i];
        EXPECT_EQ(entry.id, "focus_tab:t" + std::to_string(i));
        EXPECT_EQ(entry.accelerator, i < 9 ? "CmdOrCtrl+Alt+" + std::to_string(i + 1) : "") << i;
        EXPECT_TRUE(entry.enabled);
        EXPECT_FALSE(entry.checked);
    }
    EXPECT_TRUE(tail[31].separator);
}

TEST(MenuWindowTail, WindowNames) {
    struct Case {
        std::string title;
        std::optional<std::string> workspace;
        std::string expected;
    };
    const Case cases[] = {
        {"Corvane Pro", "/home/ana/projects/site", "site"},
        {"Corvane Pro", "/", "/"},  // no last component: the whole path
        {"Corvane Pro", "relative", "relative"},
        {"Corvane Pro", "/srv/data/", "data"},
        {"Corvane Pro", std::nullopt, "Corvane Pro"},
        {"Aside", std::nullopt, "Aside"},
        {"", std::nullopt, "main-7"},  // no title to show: the label
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_name(window("main-7", c.title), c.workspace), c.expected) << c.workspace.value_or("-");
}

TEST(MenuWindowTail, SortsByLowerCasedNameAndKeepsTiesInShellOrder) {
    std::vector<WindowInfo> windows = {window("w1", "gamma"), window("w2", "beta"),    window("w3", "Alpha"),
                                       window("w4", "Beta"),  window("w5", "Émile"),  window("w6", "éclair"),
                                       window("w7", "zeta"),  window("w8", "ΣΟΦΙΑ"), window("w9", "σοφός")};
    std::vector<std::string> order;
    for (const auto& item : window_menu_tail(windows, {}, {}))
        if (!item.separator) order.push_back(item.label.substr(2));
    // Lower-casing is Unicode's: "Émile" sorts as "émile", after "éclair"; Greek capitals too.
    EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "beta", "Beta", "gamma", "zeta", "éclair", "Émile", "ΣΟΦΙΑ",
                                               "σοφός"}));
    EXPECT_EQ(lower_case("ÀÉÎ Straße ΣΟΦΙΑ ABC"), "àéî straße σοφια abc");
    EXPECT_EQ(lower_case("A\xff" "B"), "a\xff" "b");  // stray bytes stay as they are
}

struct RefreshWorld : ::testing::Test {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::shared_ptr<AppState> app_state = std::make_shared<AppState>();

    RefreshWorld() { states.manage(app_state); }

    void add_window(const std::string& label, const std::string& title, bool focus) {
        shell::WindowSpec spec;
        spec.label = label;
        spec.title = title;
        spec.focus = focus;
        ASSERT_TRUE(shell.create_window(spec));
        shell.drain_main_queue();
    }

    void claim(const std::string& path, const std::string& label) {
        std::lock_guard lock(app_state->claims_mutex);
        app_state->claims[path] = label;
    }
    void tabs(const std::string& label, std::vector<OpenTabRef> list) {
        std::lock_guard lock(app_state->open_tabs_mutex);
        app_state->open_tabs[label] = std::move(list);
    }

    std::vector<std::string> window_menu() {
        auto bar = shell.app_menu();
        if (bar.size() < 5) return {};
        return lines(bar[4].children);
    }
    std::vector<std::string> tail() {
        auto all = window_menu();
        return all.size() < kWindowFixedItems ? all : std::vector(all.begin() + kWindowFixedItems, all.end());
    }

    size_t events_named(const std::string& name) {
        size_t n = 0;
        for (const auto& e : shell.event_log()) n += e.name == name;
        return n;
    }
};

using MenuRefresh = RefreshWorld;

TEST_F(MenuRefresh, RebuildsTheTailFromClaimsTabsAndFocus) {
    add_window("main", "Corvane Pro", true);
    add_window("aside", "Aside", false);
    add_window("main-5", "Corvane Pro", false);
    install_app_menu(app);
    const auto fixed = window_menu();
    ASSERT_EQ(fixed.size(), 9u);

    refresh_window_menu_items_main_thread(app);
    EXPECT_EQ(tail(), (std::vector<std::string>{"—", "focus_window:aside |   Aside", "focus_window:main | ✓ Corvane Pro",
                                                "focus_window:main-5 |   Corvane Pro"}));

    claim("/ws/Zed", "main");
    claim("/ws/apps", "main-5");
    tabs("main", {{"x", "a.md", false, true}});
    tabs("main-5", {{"y", "b.md", true, true}});
    refresh_window_menu_items_main_thread(app);
    refresh_window_menu_items_main_thread(app);  // the old tail goes each time
    EXPECT_EQ(tail(), (std::vector<std::string>{"—", "focus_tab:x | ✓ a.md | CmdOrCtrl+Alt+1", "—",
                                                "focus_window:main-5 |   apps", "focus_window:aside |   Aside",
                                                "focus_window:main | ✓ Zed"}));
    // The fixed items stay as they were.
    auto all = window_menu();
    EXPECT_EQ(std::vector(all.begin(), all.begin() + 9), fixed);

    // Focus moves: the other window's tabs show.
    ASSERT_TRUE(shell.focus_window("main-5"));
    shell.drain_main_queue();
    refresh_window_menu_items_main_thread(app);
    EXPECT_EQ(tail()[1], "focus_tab:y | ✓ b.md • | CmdOrCtrl+Alt+1");

    // Nobody focused: no tab section, every window without the check mark.
    ASSERT_TRUE(shell.set_minimized("main-5", true));
    shell.drain_main_queue();
    refresh_window_menu_items_main_thread(app);
    EXPECT_EQ(tail(), (std::vector<std::string>{"—", "focus_window:main-5 |   apps", "focus_window:aside |   Aside",
                                                "focus_window:main |   Zed"}));
}

TEST_F(MenuRefresh, RefreshIsPostedToTheMainLoop) {
    add_window("main", "Corvane Pro", true);
    install_app_menu(app);
    refresh_window_menu_items(app);
    EXPECT_EQ(window_menu().size(), 9u);
    shell.drain_main_queue();
    EXPECT_EQ(window_menu().size(), 11u);
}

TEST_F(MenuRefresh, DoesNothingBeforeTheMenuIsInstalled) {
    add_window("main", "Corvane Pro", true);
    refresh_window_menu_items_main_thread(app);
    EXPECT_TRUE(shell.app_menu().empty());
}

using MenuEvents = RefreshWorld;

TEST_F(MenuEvents, ItemsBecomeEventsOrWindowActions) {
    add_window("main", "Corvane Pro", true);
    add_window("main-2", "Corvane Pro", false);
    ASSERT_TRUE(shell.set_minimized("main-2", true));
    shell.drain_main_queue();

    struct Case {
        std::string id;
        std::optional<std::pair<std::string, std::string>> event;  // name, payload
    };
    const Case cases[] = {
        {"save", {{"menu-event", "save"}}},
        {"quit_app", {{"menu-event", "quit_app"}}},
        {"stack_windows_here", {{"menu-event", "stack_windows_here"}}},
        {"focus_tab:doc-7", {{"focus-tab", "doc-7"}}},
        {"focus_tab:", {{"focus-tab", ""}}},
        {"focus_tab", {{"menu-event", "focus_tab"}}},  // too short for the tab form
        {"focus_window", {{"menu-event", "focus_window"}}},
        {"focus_window:closed-long-ago", std::nullopt},
        {"focus_window:", std::nullopt},
        {"standard:copy", std::nullopt},  // the window system's own
    };
    for (const auto& c : cases) {
        size_t before = shell.event_log().size();
        handle_menu_event(app, c.id);
        auto log = shell.event_log();
        if (!c.event) {
            EXPECT_EQ(log.size(), before) << c.id;
            continue;
        }
        ASSERT_EQ(log.size(), before + 1) << c.id;
        EXPECT_EQ(log.back().name, c.event->first) << c.id;
        EXPECT_EQ(log.back().payload, json(c.event->second)) << c.id;
        EXPECT_EQ(log.back().target, "*") << c.id;
    }
}

TEST_F(MenuEvents, FocusWindowRestoresShowsAndFocuses) {
    add_window("main", "Corvane Pro", true);
    add_window("main-2", "Corvane Pro", false);
    ASSERT_TRUE(shell.set_minimized("main-2", true));
    ASSERT_TRUE(shell.hide_window("main-2"));
    shell.drain_main_queue();

    handle_menu_event(app, "focus_window:main-2");
    shell.drain_main_queue();
    auto w = shell.window("main-2");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    EXPECT_FALSE(shell.window("main")->focused);
    EXPECT_EQ(events_named("menu-event"), 0u);
}

TEST_F(MenuEvents, FocusTabNeedsAFocusedWindow) {
    add_window("main", "Corvane Pro", true);
    ASSERT_TRUE(shell.set_minimized("main", true));
    shell.drain_main_queue();
    handle_menu_event(app, "focus_tab:t1");
    EXPECT_EQ(events_named("focus-tab"), 0u);

    ASSERT_TRUE(shell.focus_window("main"));
    shell.drain_main_queue();
    handle_menu_event(app, "focus_tab:t1");
    EXPECT_EQ(events_named("focus-tab"), 1u);
}

}  // namespace
}  // namespace corvane::app::menus
