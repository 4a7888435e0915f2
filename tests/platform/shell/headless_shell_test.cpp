#include "platform/shell/headless_shell.h"

#include "platform/shell/stdio_driver.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane::shell {
namespace {

WindowSpec spec(std::string label, bool focus = true) {
    WindowSpec s;
    s.label = std::move(label);
    s.title = "Corvane Pro";
    s.focus = focus;
    return s;
}

std::string describe(const std::vector<WindowEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        const char* kind = e.kind == WindowEventKind::destroyed        ? "destroyed"
                           : e.kind == WindowEventKind::focus_changed ? (e.value ? "focus" : "blur")
                           : e.kind == WindowEventKind::iconify_changed ? (e.value ? "iconify" : "deiconify")
                                                                        : "geometry";
        out += e.label + ":" + kind + " ";
    }
    return out;
}

// Runs the shell's loop on a thread of its own and records what the app would be told.
struct RunningShell {
    HeadlessShell shell{{.stdio_driver = false}};
    std::mutex mutex;
    std::vector<WindowEvent> events;
    std::atomic<int> exit_requests{0};
    std::atomic<bool> allow_exit{false};
    std::future<Result<int>> result;

    explicit RunningShell(std::vector<WindowSpec> windows) {
        Handlers h;
        h.on_window_event = [this](const WindowEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
        h.on_exit_requested = [this] {
            ++exit_requests;
            return allow_exit.load();
        };
        std::promise<void> ready;
        auto ready_future = ready.get_future();
        h.on_ready = [&ready]() -> Result<void> {
            ready.set_value();
            return ok();
        };
        result = std::async(std::launch::async, [this, h, windows] { return shell.run(h, windows); });
        ready_future.wait();
    }
    ~RunningShell() {
        shell.exit(0);
        result.wait();
    }
    // Runs `op` on the main loop and waits, so window events have been delivered when it returns.
    template <class F>
    auto on_main(F op) {
        std::promise<decltype(op())> done;
        shell.post_to_main([&] { done.set_value(op()); });
        return done.get_future().get();
    }
    std::string take_events() {
        on_main([] { return 0; });
        std::lock_guard lock(mutex);
        return describe(std::exchange(events, {}));
    }
};

TEST(HeadlessShell, FocusMovesBetweenWindowsWithEvents) {
    RunningShell s({spec("main")});
    EXPECT_EQ(s.take_events(), "main:focus ");

    ASSERT_TRUE(s.on_main([&] { return s.shell.create_window(spec("main-1")); }));
    EXPECT_EQ(s.take_events(), "main:blur main-1:focus ");

    ASSERT_TRUE(s.on_main([&] { return s.shell.focus_window("main"); }));
    EXPECT_EQ(s.take_events(), "main-1:blur main:focus ");

    ASSERT_TRUE(s.on_main([&] { return s.shell.set_minimized("main", true); }));
    EXPECT_EQ(s.take_events(), "main:iconify main:blur ");
    EXPECT_TRUE(s.shell.window("main")->minimized);

    // Focusing a minimized window brings it back first.
    ASSERT_TRUE(s.on_main([&] { return s.shell.focus_window("main"); }));
    EXPECT_EQ(s.take_events(), "main:deiconify main:focus ");
}

TEST(HeadlessShell, DestroyingTheFocusedWindowHandsFocusOn) {
    RunningShell s({spec("main"), spec("main-1"), spec("aside", false)});
    s.take_events();
    ASSERT_TRUE(s.on_main([&] { return s.shell.destroy_window("main-1"); }));
    // The most recent visible window takes focus: "aside" was created last.
    EXPECT_EQ(s.take_events(), "main-1:blur main-1:destroyed aside:focus ");
    EXPECT_FALSE(s.shell.window("main-1"));
    auto missing = s.on_main([&] { return s.shell.destroy_window("main-1"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "window not found: main-1");
}

TEST(HeadlessShell, ClosingTheLastWindowAsksToExit) {
    RunningShell s({spec("main")});
    ASSERT_TRUE(s.on_main([&] { return s.shell.destroy_window("main"); }));
    s.take_events();
    EXPECT_EQ(s.exit_requests.load(), 1);
    // The request was vetoed, so the loop still runs.
    EXPECT_EQ(s.result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
}

TEST(HeadlessShell, EveryWindowCarriesTheConfiguredIcon) {
    HeadlessShell bare({.stdio_driver = false});
    ASSERT_TRUE(bare.create_window(spec("main")));
    EXPECT_EQ(to_json(*bare.window("main"))["icon"], nullptr);

    HeadlessShell shell({.stdio_driver = false, .window_icon = TrayIcon{"window-icon", 32, 32, std::string(4096, '\x7f')}});
    for (const char* label : {"main", "aside", "rec-puck"}) {
        ASSERT_TRUE(shell.create_window(spec(label, false)));
        EXPECT_EQ(to_json(*shell.window(label))["icon"], (json{{"width", 32}, {"height", 32}})) << label;
    }
}

TEST(HeadlessShell, RefusesDuplicateLabelsAndBadMonitors) {
    HeadlessShell shell({.stdio_driver = false});
    ASSERT_TRUE(shell.create_window(spec("main")));
    auto twice = shell.create_window(spec("main"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "a window with label `main` already exists");

    EXPECT_FALSE(shell.set_monitors({}));
    EXPECT_FALSE(shell.set_monitors({Monitor{"a", 0, 0, 100, 100, 1, false}}));
    EXPECT_FALSE(shell.set_monitors({Monitor{"a", 0, 0, 100, 100, 1, true}, Monitor{"b", 100, 0, 100, 100, 1, true}}));
    ASSERT_TRUE(shell.set_monitors({Monitor{"a", 0, 0, 2000, 1000, 1, true}}));
    // A window without a position is centred on the primary monitor, frame included.
    WindowSpec s = spec("main-1");
    s.width = 800;
    s.height = 600;
    ASSERT_TRUE(shell.create_window(s));
    auto w = *shell.window("main-1");
    EXPECT_EQ(w.outer_x, (2000 - w.outer_w) / 2);
    EXPECT_EQ(w.outer_y, (1000 - w.outer_h) / 2);
    EXPECT_EQ(w.inner_w, 800);
    EXPECT_GT(w.outer_h, w.inner_h);
}

TEST(ShellOperations, AnswerLikeTheDriverProtocol) {
    HeadlessShell shell({.stdio_driver = false});
    ASSERT_TRUE(shell.create_window(spec("main")));
    Handlers handlers;
    std::vector<std::string> opened;
    handlers.on_open_urls = [&](const std::vector<std::string>& urls) { opened = urls; };
    handlers.on_exit_requested = [] { return false; };

    auto windows = run_shell_operation(shell, handlers, "windows", json::object());
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ((*windows)[0]["label"], "main");

    ASSERT_TRUE(run_shell_operation(shell, handlers, "open_urls", {{"urls", {"file:///a", "file:///b"}}}));
    EXPECT_EQ(opened, (std::vector<std::string>{"file:///a", "file:///b"}));

    EXPECT_EQ(*run_shell_operation(shell, handlers, "exit_request", json::object()), (json{{"exit", false}}));

    // Drags of files out of a window, as the driver reads them; none for a window that is not there.
    EXPECT_EQ(*run_shell_operation(shell, handlers, "drags", json::object()), json::array());
    ASSERT_TRUE(shell.start_drag("main", {"/w/a.md", "/w/docs"}));
    EXPECT_FALSE(shell.start_drag("gone", {"/w/a.md"}));
    EXPECT_EQ(*run_shell_operation(shell, handlers, "drags", json::object()),
              json::parse(R"([{"window": "main", "paths": ["/w/a.md", "/w/docs"]}])"));

    struct Bad {
        const char* op;
        json args;
        const char* error;
    };
    const Bad bad[] = {
        {"focus", json::object(), "shell operation needs a string `label`"},
        {"focus", {{"label", "nope"}}, "window not found: nope"},
        {"open_urls", {{"urls", "file:///a"}}, "shell operation needs an array `urls`"},
        {"launch_rockets", json::object(), "unknown shell operation: launch_rockets"},
        {"web_process", json::object(), "shell operation needs a string `label`"},
        {"web_process", {{"label", "nope"}}, "window not found: nope"},
        // Without webviews there is no page to ask, so no web process to name.
        {"web_process", {{"label", "main"}}, "scripts need a webview; the headless shell has none"},
    };
    for (const auto& b : bad) {
        auto r = run_shell_operation(shell, handlers, b.op, b.args);
        ASSERT_FALSE(r) << b.op;
        EXPECT_EQ(r.error(), b.error);
    }
}

}  // namespace
}  // namespace corvane::shell
