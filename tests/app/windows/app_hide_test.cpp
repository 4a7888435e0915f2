#include "app/windows/app_hide.h"

#include "tests/app/windows/windows_fixture.h"

#include <chrono>
#include <thread>

namespace corvane::app::windows {
namespace {

struct AppHideWorld : WindowsWorld {
    AppHideWorld() {
        // A guard left from an earlier test must not swallow this test's first minimize.
        while (MINI_PROPAGATING.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        add_window("main", 100, 100, 800, 600);
        add_window("main-2", 400, 300, 900, 700);
        add_window("main-3", 50, 50, 700, 500);
        add_window("tray-popover", 10, 10, 300, 200);
    }

    void minimize(const std::string& label, bool on = true) {
        ASSERT_TRUE(shell.set_minimized(label, on));
        shell.drain_main_queue();
    }
    std::string minimized() {
        std::string out;
        for (const auto& w : shell.windows())
            if (w.minimized) out += w.label + " ";
        return out;
    }
};

struct AppHide : WithTest<AppHideWorld> {};

TEST_F(AppHide, WithoutAutoStackMinimizingIsPerWindowUntilAllAreDown) {
    install_app_hide_observers(app);
    minimize("main");
    EXPECT_EQ(minimized(), "main ");
    EXPECT_FALSE(MINI_PROPAGATING.load());
    minimize("main-2");
    minimize("main-3");
    EXPECT_EQ(minimized(), "main main-2 main-3 ");  // the application is hidden now

    // Restoring one shows the application again: every main window comes back, unstacked.
    auto before = info("main-3");
    minimize("main-2", false);
    EXPECT_EQ(minimized(), "");
    EXPECT_EQ(outer_frame(info("main-3")), outer_frame(before));

    // Restoring a window while others stay down is not a return from hiding.
    minimize("main");
    minimize("main", false);
    minimize("main-3");
    EXPECT_EQ(minimized(), "main-3 ");
}

TEST_F(AppHide, WithAutoStackOneMinimizeHidesTheApplication) {
    install_app_hide_observers(app);
    state->auto_stack = true;
    minimize("main-2");
    EXPECT_TRUE(MINI_PROPAGATING.load());
    EXPECT_EQ(minimized(), "main main-2 main-3 ");  // the tray card is not touched

    // Back again: every main window restored and stacked on the first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_FALSE(MINI_PROPAGATING.load());
    minimize("main-3", false);
    EXPECT_EQ(minimized(), "");
    EXPECT_EQ(outer_frame(info("main-2")), outer_frame(info("main")));
    EXPECT_EQ(outer_frame(info("main-3")), outer_frame(info("main")));
    EXPECT_NE(outer_frame(info("tray-popover")), outer_frame(info("main")));
    EXPECT_TRUE(info("main").focused);

    // A window manager that drops a move while it animates the restore: the stack is laid out
    // once more after a moment.
    ASSERT_TRUE(shell.set_window_position("main-3", 900, 900));
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    shell.drain_main_queue();
    EXPECT_EQ(outer_frame(info("main-3")), outer_frame(info("main")));
}

TEST_F(AppHide, MinimizesWithinTheGuardAreNotPropagatedAgain) {
    state->auto_stack = true;
    handle_will_miniaturize(app);
    EXPECT_TRUE(MINI_PROPAGATING.load());
    shell.drain_main_queue();
    EXPECT_EQ(minimized(), "main main-2 main-3 ");

    // A second minimize within 400 ms does not hide the application again.
    minimize("main", false);
    handle_will_miniaturize(app);
    shell.drain_main_queue();
    EXPECT_EQ(minimized(), "main-2 main-3 ");

    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_FALSE(MINI_PROPAGATING.load());
    handle_will_miniaturize(app);
    shell.drain_main_queue();
    EXPECT_EQ(minimized(), "main main-2 main-3 ");

    while (MINI_PROPAGATING.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state->auto_stack = false;
    minimize("main", false);
    handle_will_miniaturize(app);
    shell.drain_main_queue();
    EXPECT_FALSE(MINI_PROPAGATING.load());  // auto-stack off: the window just minimizes
    EXPECT_EQ(minimized(), "main-2 main-3 ");
}

TEST_F(AppHide, ShowAndHidePassesTouchOnlyMainWindows) {
    apply_show_hide_to_main(app, false);
    shell.drain_main_queue();
    EXPECT_EQ(minimized(), "main main-2 main-3 ");
    apply_show_hide_to_main(app, true);
    shell.drain_main_queue();
    EXPECT_EQ(minimized(), "");
    EXPECT_NE(outer_frame(info("main-2")), outer_frame(info("main")));  // auto-stack off: no stacking
}

}  // namespace
}  // namespace corvane::app::windows
