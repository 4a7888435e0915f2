/*
 * Checks the commands that place main windows relative to an anchor: stacking gives them its outer
 * frame, cascading moves each a step further away, and a single window can be shifted out of a
 * stack. The tests arrange windows in the headless shell, run a command by name, then compare
 * positions and count the list-changed events. Full-screen windows are never moved, and a
 * full-screen anchor is refused. The remaining tests cover the focused main window's rectangle and
 * the auto-stack switch.
 */
#include "app/windows/stacking.h"

#include "tests/app/windows/windows_fixture.h"

namespace corvane::app::windows {
namespace {

// One arrangement of windows on a monitor layout with a given frame around decorated windows.
struct Arrangement {
    const char* name;
    shell::Chrome chrome;
    double scale;
    struct Win {
        const char* label;
        int x, y, w, h;  // outer position, inner size (physical)
        bool decorations = true;
        bool fullscreen = false;
    };
    std::vector<Win> windows;
};

struct StackingWorld : WindowsWorld {
    // Monitor scale and chrome are set before any window exists, so every window is created under
    // the case's own conditions.
    void arrange(const Arrangement& a) {
        ASSERT_TRUE(shell.set_monitors({shell::Monitor{"m", 0, 0, 3840, 2160, a.scale, true}}));
        ASSERT_TRUE(shell.set_window_chrome(a.chrome));
        for (const auto& w : a.windows) {
            add_window(w.label, 0, 0, 100, 100, w.decorations);
            // Placed after creation so the values are physical whatever the scale.
            ASSERT_TRUE(shell.set_window_size(w.label, w.w, w.h));
            ASSERT_TRUE(shell.set_window_position(w.label, w.x, w.y));
            // Comes last, so that the size and position are set while the window is still an
            // ordinary one.
            if (w.fullscreen) {
                ASSERT_TRUE(shell.set_fullscreen(w.label, true));
            }
        }
        shell.drain_main_queue();
    }
};

// "main" is the anchor in every arrangement. Frames are matched on the outside, so inner sizes may
// differ: an undecorated 900 × 600 anchor leaves a decorated window with a 28 px title bar an
// inner size of 900 × 572.
const std::vector<Arrangement> kArrangements = {
    {"plain title bars", {0, 28, 0, 0}, 1.0,
     {{"main", 100, 50, 1000, 700}, {"main-2", 400, 300, 800, 600}, {"main-10", 0, 0, 1200, 800}}},
    {"thick frames at scale 2", {4, 56, 4, 4}, 2.0,
     {{"main", 200, 100, 2000, 1400}, {"main-7", 10, 10, 1440, 960}, {"main-1-0001", 5, 5, 1440, 960, false}}},
    {"undecorated anchor", {0, 28, 0, 0}, 1.0,
     {{"main", 300, 200, 900, 600, false}, {"main-3", 0, 0, 800, 600}, {"aside", 0, 0, 400, 300}}},
    {"one full-screen window", {0, 28, 0, 0}, 1.0,
     {{"main", 100, 50, 1000, 700}, {"main-2", 0, 0, 800, 600, true, true}, {"main-3", 10, 10, 800, 600}}},
};

struct AppStacking : WithTest<StackingWorld> {};

TEST_F(AppStacking, StackGivesEveryOtherMainWindowTheAnchorsFrame) {
    for (const auto& a : kArrangements) {
        StackingWorld f;
        f.arrange(a);
        // Frames as they were before the command, needed to show that the windows left out did not
        // move.
        auto before = f.shell.windows();
        auto count = f.call("stack_windows_at", {{"anchorLabel", "main"}});
        ASSERT_TRUE(count) << a.name << ": " << count.error();

        auto anchor = f.info("main");
        int expected = 0;
        for (const auto& w : before) {
            auto now = f.info(w.label);
            // Mirrors the rule under test: every main window except the anchor and those in full
            // screen. The bool adds 0 or 1 to the expected count, which comes to 2, 2, 1 and 1 for
            // the four arrangements.
            bool stacks = w.label != "main" && w.label.starts_with("main") && !w.fullscreen;
            expected += stacks;
            if (stacks) {
                EXPECT_EQ(outer_frame(now), outer_frame(anchor)) << a.name << ": " << w.label;
            } else {
                EXPECT_EQ(outer_frame(now), outer_frame(w)) << a.name << ": " << w.label << " must not move";
            }
        }
        EXPECT_EQ(*count, expected) << a.name;
        EXPECT_TRUE(anchor.focused) << a.name;
        // Stacking sends no list-changed event, unlike cascading and moving out of a stack.
        EXPECT_EQ(f.events_named("corvane:window-list-changed"), 0u) << a.name;
    }
}

TEST_F(AppStacking, StackRules) {
    add_window("main", 10, 10, 800, 600);
    EXPECT_EQ(*call("stack_windows_at", {{"anchorLabel", "main"}}), 0);  // alone: only focused

    // A frame smaller than the other window's chrome leaves it an inner size of 0, not less.
    add_window("main-tiny", 0, 0, 20, 10, false);
    add_window("main-2", 500, 500, 800, 600);
    // Two windows are moved, "main" and "main-2"; the anchor itself is not counted.
    ASSERT_EQ(*call("stack_windows_at", {{"anchorLabel", "main-tiny"}}), 2);
    // The undecorated anchor is 10 high outside, and 10 - 28 would be negative. The width has no
    // chrome to lose and stays 20.
    EXPECT_EQ(info("main-2").inner_h, 0);
    EXPECT_EQ(info("main-2").inner_w, 20);
    EXPECT_EQ(info("main-2").outer_x, 0);

    // A hidden anchor is not brought forward.
    ASSERT_TRUE(shell.hide_window("main"));
    ASSERT_TRUE(call("stack_windows_at", {{"anchorLabel", "main"}}));
    EXPECT_FALSE(info("main").visible);

    // Sets up the second case below, an anchor that exists but is in full screen.
    ASSERT_TRUE(shell.set_fullscreen("main-2", true));
    struct Bad {
        json args;
        std::string error;
    };
    const Bad bad[] = {
        {{{"anchorLabel", "main-404"}}, "anchor not found: main-404"},
        {{{"anchorLabel", "main-2"}}, "anchor is fullscreen — exit fullscreen first"},
        {json::object(), "command stack_windows_at missing required key anchorLabel"},
    };
    for (const auto& b : bad) EXPECT_EQ(call("stack_windows_at", b.args).error(), b.error) << b.args;
}

TEST_F(AppStacking, CascadeStepsAwayInLabelOrder) {
    struct Case {
        json step;
        int expected_step;
    };
    // Without a step the distance is 60. A given one is held between 20 and 200, so 5 and -3
    // become 20, 500 becomes 200, and 45 passes unchanged.
    const Case cases[] = {{nullptr, 60}, {5, 20}, {500, 200}, {-3, 20}, {45, 45}};
    for (const auto& c : cases) {
        StackingWorld f;
        f.add_window("main", 100, 200, 800, 600);
        f.add_window("main-2", 0, 0, 800, 600);
        f.add_window("main-10", 0, 0, 800, 600);
        f.add_window("aside", 7, 7, 300, 300);
        json args{{"anchorLabel", "main"}};
        // Null leaves the key out altogether, so the command's own default applies.
        if (!c.step.is_null()) args["stepPx"] = c.step;
        auto count = f.call("cascade_windows_from", args);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, 2);
        const int s = c.expected_step;
        // Byte order puts "main-10" before "main-2".
        EXPECT_EQ(f.info("main-10").outer_x, 100 + s) << c.step;
        EXPECT_EQ(f.info("main-10").outer_y, 200 + s) << c.step;
        // The second window in order is two steps from the anchor: with a step of 60, "main-10"
        // lands at 160,260 and "main-2" at 220,320.
        EXPECT_EQ(f.info("main-2").outer_x, 100 + 2 * s) << c.step;
        EXPECT_EQ(f.info("main-2").outer_y, 200 + 2 * s) << c.step;
        EXPECT_EQ(f.info("aside").outer_x, 7);
        // One event for the whole cascade, not one per window.
        EXPECT_EQ(f.events_named("corvane:window-list-changed"), 1u);
    }
}

TEST_F(AppStacking, CascadeSkipsFullScreenWindowsButKeepsTheirStep) {
    add_window("main", 0, 0, 800, 600);
    add_window("main-1", 500, 500, 800, 600);
    add_window("main-2", 500, 500, 800, 600);
    ASSERT_TRUE(shell.set_fullscreen("main-1", true));
    EXPECT_EQ(*call("cascade_windows_from", {{"anchorLabel", "main"}}), 1);
    EXPECT_EQ(info("main-1").outer_x, 500);
    // "main-1" stays put but still uses up the first step, so "main-2" gets the second: 2 × 60 =
    // 120. Only the moved window is counted.
    EXPECT_EQ(info("main-2").outer_x, 120);

    // The texts differ from those of the stacking command for the same two conditions.
    EXPECT_EQ(call("cascade_windows_from", {{"anchorLabel", "nope"}}).error(), "anchor window not found: nope");
    EXPECT_EQ(call("cascade_windows_from", {{"anchorLabel", "main-1"}}).error(), "anchor is fullscreen");
    EXPECT_EQ(call("cascade_windows_from", {{"anchorLabel", "main"}, {"stepPx", "wide"}}).error(),
              "invalid args `stepPx` for command `cascade_windows_from`: invalid type: string \"wide\", expected i32");
}

TEST_F(AppStacking, MoveOutOfStackShiftsBySixty) {
    add_window("main", 100, 100, 800, 600);
    ASSERT_TRUE(call("move_window_out_of_stack", {{"label", "main"}}));
    EXPECT_EQ(info("main").outer_x, 160);
    EXPECT_EQ(info("main").outer_y, 160);
    EXPECT_EQ(info("main").inner_w, 800);
    EXPECT_EQ(events_named("corvane:window-list-changed"), 1u);

    ASSERT_TRUE(shell.set_fullscreen("main", true));
    EXPECT_EQ(call("move_window_out_of_stack", {{"label", "main"}}).error(), "cannot move a fullscreen window");
    EXPECT_EQ(call("move_window_out_of_stack", {{"label", "main-9"}}).error(), "window not found: main-9");
    // Still the one event of the successful move; refused calls announce nothing.
    EXPECT_EQ(events_named("corvane:window-list-changed"), 1u);
}

TEST_F(AppStacking, FocusedMainRectIsInLogicalPoints) {
    ASSERT_TRUE(shell.set_monitors({shell::Monitor{"hi-dpi", 0, 0, 3840, 2160, 2.0, true}}));
    EXPECT_FALSE(focused_main_rect(app));  // no window at all

    add_window("aside", 0, 0, 100, 100);
    EXPECT_FALSE(focused_main_rect(app));  // the focused window is not a main window

    // Created with focus, so it takes over from "aside" as the focused window.
    add_window("main-5", 0, 0, 100, 100);
    ASSERT_TRUE(shell.set_window_position("main-5", 300, 200));
    ASSERT_TRUE(shell.set_window_size("main-5", 1600, 1000));
    // Physical values divided by the scale of 2: 300,200 becomes 150,100 and 1600 × 1000 becomes
    // 800 × 500. The size is the inner one, with no title bar added.
    EXPECT_EQ(focused_main_rect(app), (Frame{150, 100, 800, 500}));

    ASSERT_TRUE(shell.set_fullscreen("main-5", true));
    // A full-screen window gives no rectangle, even when it is a focused main window.
    EXPECT_FALSE(focused_main_rect(app));
}

TEST_F(AppStacking, AutoStackSwitchIsStored) {
    EXPECT_FALSE(state->auto_stack);
    ASSERT_TRUE(call("set_window_auto_stack", {{"enabled", true}}));
    EXPECT_TRUE(state->auto_stack);
    ASSERT_TRUE(call("set_window_auto_stack", {{"enabled", false}}));
    EXPECT_FALSE(state->auto_stack);
    // The wanted state must be given; a call without it does not toggle the switch.
    EXPECT_EQ(call("set_window_auto_stack").error(), "command set_window_auto_stack missing required key enabled");
}

}  // namespace
}  // namespace corvane::app::windows
