/*
 * Drives window commands by name against a headless shell and checks labels, new windows, their
 * reveal, the window list, and focus and close requests. A new window is found by comparing the
 * shell's labels before and after a command. That label then looks up the window's state, fetches
 * the workspace held for its page, or acts as the calling window when it reveals itself. Cases
 * that arrange windows build a fresh world each, so focus, full-screen state and leftover windows
 * do not carry over.
 */
#include "app/windows/main_windows.h"

#include "core/time.h"
#include "tests/app/windows/windows_fixture.h"

#include <set>

namespace corvane::app::windows {
namespace {

// Starts with one decorated window, "main", whose outer corner is at 100,100 and whose inner size
// is 800 × 600. It is also the calling window that call() assumes when a test names none.
struct MainWorld : WindowsWorld {
    MainWorld() { add_window("main", 100, 100, 800, 600); }

    // The main windows that appeared since `before`.
    std::vector<std::string> new_labels(const std::vector<std::string>& before) {
        // Keeps the shell's own order. A window that closed since `before` is not reported,
        // because only labels present now are looked at.
        std::vector<std::string> out;
        for (const auto& label : labels())
            if (std::find(before.begin(), before.end(), label) == before.end()) out.push_back(label);
        return out;
    }
};

struct AppMainWindows : WithTest<MainWorld> {};

TEST(AppWindowLabels, AreNeverHandedOutTwice) {
    // The label source remembers the last number it gave across calls, so the expectations below
    // build on each other and must stay in this order.
    const int64_t t = unix_millis_now() + 10'000'000;  // far from any label the other tests take
    EXPECT_EQ(new_window_label(t), fmt::format("main-{}", t));
    EXPECT_EQ(new_window_label(t), fmt::format("main-{}", t + 1));  // same millisecond
    // t - 50 lies below the last number given, t + 1, so the answer is one past that number and
    // not the clock's value.
    EXPECT_EQ(new_window_label(t - 50), fmt::format("main-{}", t + 2));  // the clock went back
    // A time beyond the last number is used as it stands; the numbers between t + 2 and t + 100
    // are skipped.
    EXPECT_EQ(new_window_label(t + 100), fmt::format("main-{}", t + 100));

    // 123456789 % 10000 leaves 6789, which becomes the four-digit suffix.
    EXPECT_EQ(layout_window_label(42, 123'456'789 % 10000), "main-42-6789");
    // "main-42-6789" has been taken, so the suffix moves on to 6790.
    EXPECT_EQ(layout_window_label(42, 6789), "main-42-6790");
    // 7 is lower than the suffixes already used for 42 and is still accepted, padded to four
    // digits: here the source does not insist on rising numbers.
    EXPECT_EQ(layout_window_label(42, 7), "main-42-0007");
    // 6789 is free again because the labels differ in the 43.
    EXPECT_EQ(layout_window_label(43, 6789), "main-43-6789");
}

TEST_F(AppMainWindows, EmptyWindowWithDefaults) {
    auto before = labels();
    ASSERT_TRUE(call("open_empty_new_window"));
    auto added = new_labels(before);
    ASSERT_EQ(added.size(), 1u);
    const std::string label = added[0];
    EXPECT_TRUE(label.starts_with("main-"));
    // Offset 5 skips "main-"; npos means that nothing but digits follows it.
    EXPECT_EQ(label.find_first_not_of("0123456789", 5), std::string::npos) << label;

    auto w = info(label);
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Corvane Pro");
    EXPECT_EQ((std::pair{w.inner_w, w.inner_h}), (std::pair{1200, 800}));
    EXPECT_EQ((std::pair{w.min_inner_w, w.min_inner_h}), (std::pair{720, 480}));
    ASSERT_TRUE(w.background);
    EXPECT_EQ(shell::to_hex(*w.background), "#1C1F26");

    // The page takes its workspace once: "" means open nothing.
    EXPECT_EQ(*call("take_new_window_workspace", {{"label", label}}), "");
    // Null says that nothing is waiting any more, which keeps it distinct from the empty string of
    // a window that should open nothing.
    EXPECT_EQ(*call("take_new_window_workspace", {{"label", label}}), nullptr);
}

TEST_F(AppMainWindows, ThemeAndInheritedFrame) {
    struct Case {
        const char* name;
        json args;
        bool focus_fullscreen;
        const char* background;
        // A negative x leaves the position unchecked, so only the size is compared. Despite the
        // name, x and y are held against the outer position.
        std::array<int, 4> inner_frame;  // x, y, inner w, inner h
    };
    // "main" sits at 100,100 with an 800 × 600 inner size.
    const Case cases[] = {
        {"light", {{"dark", false}}, false, "#FAF8F4", {-1, -1, 1200, 800}},
        {"dark", {{"dark", true}}, false, "#1C1F26", {-1, -1, 1200, 800}},
        {"inherit", {{"inheritRect", true}}, false, "#1C1F26", {100, 100, 800, 600}},
        {"inherit from full screen", {{"inheritRect", true}}, true, "#1C1F26", {-1, -1, 1200, 800}},
        {"inherit off", {{"inheritRect", false}}, false, "#1C1F26", {-1, -1, 1200, 800}},
    };
    for (const auto& c : cases) {
        MainWorld f;
        // The inherit cases depend on "main" being the focused window; its full-screen state is
        // set just after.
        ASSERT_TRUE(f.shell.focus_window("main"));
        // A full-screen window passes on no frame, so this case expects the default 1200 × 800
        // even though inheritRect is true.
        if (c.focus_fullscreen) {
            ASSERT_TRUE(f.shell.set_fullscreen("main", true));
        }
        auto before = f.labels();
        ASSERT_TRUE(f.call("open_empty_new_window", c.args)) << c.name;
        auto added = f.new_labels(before);
        ASSERT_EQ(added.size(), 1u) << c.name;
        auto w = f.info(added[0]);
        // The fallback colour avoids dereferencing an empty optional when the window has no
        // background.
        EXPECT_EQ(shell::to_hex(w.background.value_or(shell::Rgba{})), c.background) << c.name;
        EXPECT_EQ(w.inner_w, c.inner_frame[2]) << c.name;
        EXPECT_EQ(w.inner_h, c.inner_frame[3]) << c.name;
        if (c.inner_frame[0] >= 0) {
            EXPECT_EQ(w.outer_x, c.inner_frame[0]) << c.name;
            EXPECT_EQ(w.outer_y, c.inner_frame[1]) << c.name;
        }
    }
}

// The calls run back to back and may well read the same millisecond. Three windows can only appear
// if each request still gets a label of its own, with its path stored under that label.
TEST_F(AppMainWindows, RequestsInOneMillisecondOpenTheirOwnWorkspaces) {
    auto before = labels();
    for (const char* ws : {"/tmp/one/", "/tmp/two", "/tmp/three"})
        ASSERT_TRUE(call("open_workspace_in_new_window", {{"workspacePath", ws}}));
    auto added = new_labels(before);
    ASSERT_EQ(added.size(), 3u);
    // A set, because the test cares which paths come out and not which window received which.
    std::set<std::string> handed;
    for (const auto& label : added) handed.insert(call("take_new_window_workspace", {{"label", label}})->get<std::string>());
    // Unchanged, not normalized.
    EXPECT_EQ(handed, (std::set<std::string>{"/tmp/one/", "/tmp/two", "/tmp/three"}));
    EXPECT_EQ(call("open_workspace_in_new_window").error(),
              "command open_workspace_in_new_window missing required key workspacePath");
}

TEST_F(AppMainWindows, RevealStacksOverTheOpener) {
    struct Case {
        const char* name;
        shell::Chrome chrome;
        bool opener_fullscreen;
        bool other_visible;
        // Label of the window whose outer frame the revealed window must take over.
        const char* reference;  // "" = none
    };
    const Case cases[] = {
        {"opener", {0, 28, 0, 0}, false, true, "main"},
        {"opener with a thick frame", {6, 40, 6, 6}, false, true, "main"},
        {"full-screen opener: another window", {0, 28, 0, 0}, true, true, "main-other"},
        {"no usable window", {0, 28, 0, 0}, true, false, ""},
    };
    for (const auto& c : cases) {
        MainWorld f;
        ASSERT_TRUE(f.shell.set_window_chrome(c.chrome));
        // Position and width differ from those of "main", so taking the wrong window as reference
        // would show in the frame comparison.
        f.add_window("main-other", 900, 40, 900, 600);
        if (!c.other_visible) {
            ASSERT_TRUE(f.shell.hide_window("main-other"));
        }
        if (c.opener_fullscreen) {
            ASSERT_TRUE(f.shell.set_fullscreen("main", true));
        }
        auto before = f.labels();
        // The opener is named here and not again in the reveal call below.
        ASSERT_TRUE(f.call("open_empty_new_window", {{"openerLabel", "main"}}));
        const std::string label = f.new_labels(before).at(0);
        // Taken before the reveal, so the case without a reference can show that the frame stayed
        // as it was.
        auto unrevealed = f.info(label);

        // The new window is passed as the caller, as its own page would be; the arguments carry no
        // label.
        ASSERT_TRUE(f.call("reveal_new_window", {{"stack", true}}, label)) << c.name;
        auto w = f.info(label);
        // An empty string starts with its terminating zero, so this is false for the case without
        // a reference.
        if (*c.reference) {
            EXPECT_EQ(outer_frame(w), outer_frame(f.info(c.reference))) << c.name;
        } else {
            EXPECT_EQ(outer_frame(w), outer_frame(unrevealed)) << c.name;
        }
        EXPECT_TRUE(w.visible && w.focused) << c.name;
        auto log = f.shell.event_log();
        ASSERT_FALSE(log.empty());
        // The ready event has to be the last one logged. Its payload names the new window, while
        // its target is "*" and not a single label.
        EXPECT_EQ(log.back().name, "corvane:new-window-ready");
        EXPECT_EQ(log.back().payload, label);
        EXPECT_EQ(log.back().target, "*");
    }
}

TEST_F(AppMainWindows, RevealWithoutStackingKeepsTheFrame) {
    add_window("main-2", 0, 0, 900, 700);
    // Hidden first, so that the visibility check after the reveal proves something.
    ASSERT_TRUE(shell.hide_window("main-2"));
    auto before = info("main-2");
    ASSERT_TRUE(call("reveal_new_window", {{"stack", false}}, "main-2"));
    EXPECT_EQ(outer_frame(info("main-2")), outer_frame(before));
    EXPECT_TRUE(info("main-2").visible);
    // `stack` has no default; leaving it out is an error even for an existing window.
    EXPECT_EQ(call("reveal_new_window", json::object(), "main-2").error(), "command reveal_new_window missing required key stack");
}

TEST_F(AppMainWindows, RevealOverAFrameSmallerThanTheChrome) {
    add_window("main-small", 0, 0, 30, 10, false);
    add_window("main-new", 500, 500, 800, 600);  // 28 px title bar, no minimum size
    // With "main" hidden, "main-small" is the only other visible main window and so becomes the
    // reference.
    ASSERT_TRUE(shell.hide_window("main"));
    ASSERT_TRUE(call("reveal_new_window", {{"stack", true}}, "main-new"));
    EXPECT_EQ(info("main-new").inner_w, 30);
    // The undecorated reference is 30 × 10 outside. Taking 28 px of title bar from 10 would give
    // -18, so the inner height stops at 0, while the width stays 30.
    EXPECT_EQ(info("main-new").inner_h, 0);
}

TEST_F(AppMainWindows, ListShowsMainWindowsInLabelOrder) {
    add_window("main-2", 0, 0, 400, 300);
    add_window("main-10", 5, 6, 400, 300);
    add_window("aside", 0, 0, 400, 300);
    ASSERT_TRUE(shell.set_minimized("main-2", true));
    ASSERT_TRUE(shell.focus_window("main-10"));
    // Claims map a workspace path to the label of the window that holds it; the list looks up each
    // window's path from here.
    state->claims["/work/thesis"] = "main-10";
    state->claims["/"] = "main-2";

    auto list = call("list_corvane_windows");
    ASSERT_TRUE(list);
    std::vector<std::string> order;
    for (const auto& row : *list) order.push_back(row["label"]);
    // Labels compare as text, so "main-10" precedes "main-2". "aside" is left out because it is
    // not a main window.
    EXPECT_EQ(order, (std::vector<std::string>{"main", "main-10", "main-2"}));

    const json& main = (*list)[0];
    EXPECT_EQ(main["workspace_path"], nullptr);
    EXPECT_EQ(main["workspace_name"], "Untitled");
    const json& ten = (*list)[1];
    EXPECT_EQ(ten["workspace_path"], "/work/thesis");
    EXPECT_EQ(ten["workspace_name"], "thesis");
    EXPECT_EQ(ten["is_focused"], true);
    EXPECT_EQ((std::array{ten["outer_x"].get<int>(), ten["outer_y"].get<int>()}), (std::array{5, 6}));
    // 300 of inner height plus the 28 px title bar.
    EXPECT_EQ(ten["outer_h"], 328);
    const json& two = (*list)[2];
    EXPECT_EQ(two["workspace_name"], "Untitled");  // "/" has no last component
    EXPECT_EQ(two["is_minimized"], true);
    // Minimizing does not count as hiding: both flags are true at once.
    EXPECT_EQ(two["is_visible"], true);
}

TEST_F(AppMainWindows, ListKeepsTheRecordsKeyOrder) {
    const commands::Command* command = table.find("list_corvane_windows");
    // Goes around call(), which dumps the answer and parses it into a new value. The key order is
    // read from the rows the command itself returned.
    auto rows = command->sync(commands::Args("list_corvane_windows", json::object()), commands::CallContext{"main", app});
    ASSERT_TRUE(rows);
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows->at(0).items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"label", "workspace_path", "workspace_name", "is_focused", "is_fullscreen",
                                              "is_minimized", "is_visible", "outer_x", "outer_y", "outer_w", "outer_h"}));
}

TEST(AppWorkspaceDisplayName, IsTheLastComponent) {
    struct Case {
        std::optional<std::string> path;
        const char* name;
    };
    // A trailing slash is ignored, so "/a/b/" gives "b". "Untitled" stands in when there is no
    // path, when the path ends in ".." or is just the root, and when the last component is not
    // valid UTF-8.
    const Case cases[] = {
        {std::nullopt, "Untitled"}, {"/", "Untitled"},       {"/a/b", "b"},
        {"/a/b/", "b"},             {"/a/..", "Untitled"},   {"rel", "rel"},
        {"/x/caf\xC3\xA9", "caf\xC3\xA9"}, {"/x/bad\xFF", "Untitled"},
    };
    for (const auto& c : cases) EXPECT_EQ(workspace_display_name(c.path), c.name) << c.path.value_or("(none)");
}

TEST_F(AppMainWindows, FocusAndCloseRequests) {
    add_window("main-2", 0, 0, 400, 300);
    ASSERT_TRUE(shell.set_minimized("main", true));
    // Focusing also has to restore the window from its minimized state.
    ASSERT_TRUE(call("focus_window", {{"label", "main"}}));
    EXPECT_FALSE(info("main").minimized);
    EXPECT_TRUE(info("main").focused);
    EXPECT_FALSE(info("main-2").focused);

    ASSERT_TRUE(call("request_close_window", {{"label", "main-2"}}));
    auto log = shell.event_log();
    EXPECT_EQ(log.back().name, "corvane:request-close");
    // The request goes to the one window concerned, unlike the ready event, whose target is "*".
    EXPECT_EQ(log.back().target, "main-2");
    EXPECT_EQ(log.back().payload, nullptr);
    EXPECT_TRUE(shell.window("main-2"));  // asking is all; the page decides

    EXPECT_EQ(call("focus_window", {{"label", "main-x"}}).error(), "window not found: main-x");
    EXPECT_EQ(call("request_close_window", {{"label", "main-x"}}).error(), "window not found: main-x");
}

}  // namespace
}  // namespace corvane::app::windows
