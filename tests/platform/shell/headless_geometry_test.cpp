#include "platform/shell/headless_shell.h"
#include "platform/shell/stdio_driver.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane::shell {
namespace {

WindowSpec spec(std::string label, int x, int y, int w, int h) {
    WindowSpec s;
    s.label = std::move(label);
    s.x = x;
    s.y = y;
    s.width = w;
    s.height = h;
    return s;
}

std::array<int, 6> geometry(const Shell& shell, std::string_view label) {
    auto w = shell.window(label);
    if (!w) return {};
    return {w->outer_x, w->outer_y, w->outer_w, w->outer_h, w->inner_w, w->inner_h};
}

TEST(HeadlessShellGeometry, FramesFollowChromeScaleAndMinimumSize) {
    HeadlessShell shell({.stdio_driver = false});
    ASSERT_TRUE(shell.set_monitors({Monitor{"left", 0, 0, 1920, 1080, 1.0, true},
                                    Monitor{"right", 1920, 0, 3840, 2160, 2.0, false}}));
    ASSERT_TRUE(shell.set_window_chrome(Chrome{2, 30, 2, 2}));

    ASSERT_TRUE(shell.create_window(spec("plain", 10, 20, 800, 600)));
    EXPECT_EQ(geometry(shell, "plain"), (std::array{10, 20, 804, 632, 800, 600}));

    WindowSpec bare = spec("bare", 10, 20, 800, 600);
    bare.decorations = false;
    ASSERT_TRUE(shell.create_window(bare));
    EXPECT_EQ(geometry(shell, "bare"), (std::array{10, 20, 800, 600, 800, 600}));

    // Logical 2000,100 lies on the right monitor only: scale 2 there.
    ASSERT_TRUE(shell.create_window(spec("hidpi", 2000, 100, 800, 600)));
    EXPECT_EQ(geometry(shell, "hidpi"), (std::array{4000, 200, 1604, 1232, 1600, 1200}));
    EXPECT_EQ(shell.window("hidpi")->scale, 2.0);

    // A new frame applies to the windows that have one; their content and place stay.
    ASSERT_TRUE(shell.set_window_chrome(Chrome{0, 28, 0, 0}));
    EXPECT_EQ(geometry(shell, "plain"), (std::array{10, 20, 800, 628, 800, 600}));
    EXPECT_EQ(geometry(shell, "bare"), (std::array{10, 20, 800, 600, 800, 600}));
    EXPECT_FALSE(shell.set_window_chrome(Chrome{0, -1, 0, 0}));

    // The window system keeps a window at its minimum size.
    WindowSpec limited = spec("limited", 0, 0, 900, 700);
    limited.min_width = 720;
    limited.min_height = 480;
    ASSERT_TRUE(shell.create_window(limited));
    ASSERT_TRUE(shell.set_window_size("limited", 100, 1000));
    EXPECT_EQ(geometry(shell, "limited"), (std::array{0, 0, 720, 1028, 720, 1000}));

    ASSERT_TRUE(shell.set_fullscreen("plain", true));
    EXPECT_TRUE(shell.window("plain")->fullscreen);
    EXPECT_EQ(shell.set_fullscreen("nope", true).error(), "window not found: nope");
}

TEST(HeadlessShellGeometry, ObserversSeeWindowEventsAfterTheApp) {
    HeadlessShell shell({.stdio_driver = false});
    std::vector<std::string> seen;
    shell.add_window_observer([&](const WindowEvent& e) {
        if (e.kind == WindowEventKind::iconify_changed) seen.push_back("observer " + e.label + (e.value ? " down" : " up"));
    });
    ASSERT_TRUE(shell.create_window(spec("main", 0, 0, 10, 10)));
    ASSERT_TRUE(shell.set_minimized("main", true));
    ASSERT_TRUE(shell.set_minimized("main", true));  // no change, no event
    ASSERT_TRUE(shell.set_minimized("main", false));
    EXPECT_TRUE(seen.empty());  // delivered on the main loop
    shell.drain_main_queue();
    EXPECT_EQ(seen, (std::vector<std::string>{"observer main down", "observer main up"}));
}

TEST(HeadlessShellGeometry, DriverOperationsArrangeWindows) {
    HeadlessShell shell({.stdio_driver = false});
    Handlers handlers;
    ASSERT_TRUE(shell.create_window(spec("main", 0, 0, 800, 600)));
    auto op = [&](const char* name, json args) { return run_shell_operation(shell, handlers, name, args); };

    ASSERT_TRUE(op("set_geometry", {{"label", "main"}, {"x", 40}, {"y", 50}, {"width", 1000}, {"height", 700}}));
    EXPECT_EQ(geometry(shell, "main"), (std::array{40, 50, 1000, 728, 1000, 700}));
    ASSERT_TRUE(op("set_geometry", {{"label", "main"}, {"x", -5}, {"y", 6}}));
    EXPECT_EQ(geometry(shell, "main"), (std::array{-5, 6, 1000, 728, 1000, 700}));
    ASSERT_TRUE(op("set_chrome", {{"left", 1}, {"top", 20}, {"right", 1}, {"bottom", 1}}));
    EXPECT_EQ(geometry(shell, "main"), (std::array{-5, 6, 1002, 721, 1000, 700}));

    ASSERT_TRUE(op("fullscreen", {{"label", "main"}, {"on", true}}));
    EXPECT_TRUE(shell.window("main")->fullscreen);
    ASSERT_TRUE(op("hide", {{"label", "main"}}));
    EXPECT_FALSE(shell.window("main")->visible);
    ASSERT_TRUE(op("show", {{"label", "main"}}));
    EXPECT_TRUE(shell.window("main")->visible);

    ASSERT_TRUE(op("set_cursor", {{"x", 300}, {"y", 400}}));
    EXPECT_EQ(*op("cursor", json::object()), (json{{"x", 300}, {"y", 400}}));

    auto windows = op("windows", json::object());
    EXPECT_EQ((*windows)[0]["min_inner_w"], 0);
    EXPECT_EQ((*windows)[0]["background"], nullptr);

    struct Bad {
        const char* op;
        json args;
        const char* error;
    };
    const Bad bad[] = {
        {"set_geometry", {{"label", "main"}, {"x", 1}}, "shell operation needs an integer `y`"},
        {"set_geometry", {{"label", "main"}, {"width", "wide"}, {"height", 1}}, "shell operation needs an integer `width`"},
        {"set_geometry", {{"label", "gone"}, {"x", 1}, {"y", 1}}, "window not found: gone"},
        {"fullscreen", {{"label", "main"}}, "shell operation needs a boolean `on`"},
        {"set_chrome", {{"left", 0}, {"top", 0}, {"right", 0}}, "shell operation needs an integer `bottom`"},
        {"hide", {{"label", "gone"}}, "window not found: gone"},
    };
    for (const auto& b : bad) {
        auto r = op(b.op, b.args);
        ASSERT_FALSE(r) << b.op;
        EXPECT_EQ(r.error(), b.error);
    }
}

TEST(HeadlessShellTimers, RunWhenDueInDueOrder) {
    HeadlessShell shell({.stdio_driver = false});
    std::vector<std::string> ran;
    shell.post_to_main_after(std::chrono::milliseconds(120), [&] { ran.push_back("late"); });
    shell.post_to_main_after(std::chrono::milliseconds(40), [&] { ran.push_back("early"); });
    shell.post_to_main([&] { ran.push_back("now"); });
    shell.drain_main_queue();
    EXPECT_EQ(ran, (std::vector<std::string>{"now"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    shell.drain_main_queue();
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "early"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    shell.drain_main_queue();
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(HeadlessShellTimers, TheLoopWakesForThem) {
    HeadlessShell shell({.stdio_driver = false});
    Handlers handlers;
    std::promise<void> ready;
    handlers.on_ready = [&]() -> Result<void> {
        ready.set_value();
        return ok();
    };
    auto loop = std::async(std::launch::async, [&] { return shell.run(handlers, {}); });
    ready.get_future().wait();
    auto started = std::chrono::steady_clock::now();
    shell.post_to_main_after(std::chrono::milliseconds(100), [&] { shell.exit(7); });
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(*loop.get(), 7);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(ShellJson, ColoursAsHex) {
    EXPECT_EQ(to_hex(Rgba{28, 31, 38, 255}), "#1C1F26");
    EXPECT_EQ(to_hex(Rgba{250, 248, 244, 255}), "#FAF8F4");
    EXPECT_EQ(to_hex(Rgba{0, 0, 0, 128}), "#00000080");
}

}  // namespace
}  // namespace corvane::shell
