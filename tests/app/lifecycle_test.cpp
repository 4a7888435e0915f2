#include "app/lifecycle.h"

#include "app/app_state.h"
#include "app/hooks.h"
#include "app/setup.h"
#include "features/bridge/state.h"
#include "features/stt/meeting_jobs.h"
#include "platform/shell/headless_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvane::app {
namespace {

struct Fixture : ::testing::Test {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::vector<std::string> calls;  // what the feature hooks were asked to do

    void SetUp() override {
        hooks() = Hooks{};
        EXIT_ALLOWED = false;
        SESSION_AUTOSAVE_SUSPENDED = false;
        take_pending_open_paths();
    }
    void TearDown() override { hooks() = Hooks{}; }

    size_t events_named(const std::string& name) const {
        size_t n = 0;
        for (const auto& e : shell.event_log()) n += e.name == name;
        return n;
    }
};

TEST(UrlToLocalPath, AcceptsOnlyLocalPaths) {
    struct Case {
        const char* url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///tmp/a%20b.pdf", "/tmp/a b.pdf"},
        {"file://localhost/tmp/a%20b.pdf", "/tmp/a b.pdf"},
        {"file://LOCALHOST/tmp/u.pdf", "/tmp/u.pdf"},
        {"file:/tmp/plain", "/tmp/plain"},
        {"file:///tmp/%ED%95%9C.md", "/tmp/\xED\x95\x9C.md"},
        {"file:///tmp/bad%FF.md", "/tmp/bad\xEF\xBF\xBD.md"},  // invalid UTF-8 becomes U+FFFD
        {"file:///tmp/q.md?x=1#frag", "/tmp/q.md"},
        {"file://elsewhere/tmp/d.pdf", std::nullopt},
        {"https://example.com/x", std::nullopt},
        {"http://localhost/tmp/x", std::nullopt},
        {"file:///tmp/a%00b", std::nullopt},
        {"file://", std::nullopt},
        {"mailto:someone", std::nullopt},
        {"no-scheme", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(url_to_local_path(c.url), c.path) << c.url;
}

TEST_F(Fixture, OpenedFilesAreQueuedInOrderAndAnnouncedOnce) {
    handle_open_urls(app, {"file:///tmp/one", "file://elsewhere/x", "file:///tmp/two", "file://localhost/tmp/three"});
    EXPECT_EQ(events_named("corvane:open-path"), 3u);
    EXPECT_EQ(take_pending_open_paths(), (std::vector<std::string>{"/tmp/one", "/tmp/two", "/tmp/three"}));
    EXPECT_TRUE(take_pending_open_paths().empty());
}

TEST_F(Fixture, ExitIsRefusedWhileMeetingJobsRunUnlessAllowed) {
    hooks().kill_all_browser_children = [&] { calls.push_back("kill browsers"); };
    hooks().flush_access_log = [&] { calls.push_back("flush access log"); };
    {
        stt::MeetingJobGuard job;
        EXPECT_FALSE(handle_exit_request(app));
        EXPECT_EQ(events_named("corvane:quit-blocked-transcription"), 1u);
        EXPECT_FALSE(SESSION_AUTOSAVE_SUSPENDED);
        EXPECT_TRUE(calls.empty()) << "nothing is ended for a refused exit";

        EXIT_ALLOWED = true;
        EXPECT_TRUE(handle_exit_request(app));
    }
    EXPECT_TRUE(SESSION_AUTOSAVE_SUSPENDED);
    EXPECT_EQ(calls, (std::vector<std::string>{"kill browsers", "flush access log"}));

    EXIT_ALLOWED = false;
    SESSION_AUTOSAVE_SUSPENDED = false;
    EXPECT_TRUE(handle_exit_request(app)) << "no job running";
    EXPECT_TRUE(SESSION_AUTOSAVE_SUSPENDED);
    EXPECT_EQ(events_named("corvane:quit-blocked-transcription"), 1u);
}

TEST_F(Fixture, ADestroyedWindowLeavesNothingBehind) {
    auto app_state = std::make_shared<AppState>();
    auto bridge_state = std::make_shared<bridge::BridgeState>();
    states.manage(app_state);
    states.manage(bridge_state);
    app_state->claims = {{"/ws/a", "main-1"}, {"/ws/b", "main"}, {"/ws/c", "main-1"}};
    app_state->open_tabs["main-1"] = {{"t1", "Tab", false, true}};
    app_state->open_tabs["main"] = {};
    bridge_state->workspace_root.set("main-1", "/ws/a");
    bridge_state->launch_cwd.set("main-1", "/home");
    bridge_state->workspace_root.set("main", "/ws/b");
    hooks().roster_forget_window = [&](const std::string& l) { calls.push_back("roster " + l); };
    hooks().terminal_close_for_window = [&](const std::string& l) { calls.push_back("terminal " + l); };
    hooks().wizard_drop_sessions_for_window = [&](const std::string& l) { calls.push_back("wizard " + l); };
    std::atomic<int> refreshes{0};
    hooks().refresh_window_menu_items = [&](const AppHandle&) { ++refreshes; };

    handle_window_event(app, {"main-1", shell::WindowEventKind::destroyed, false});

    EXPECT_EQ(app_state->claims, (std::map<std::string, std::string>{{"/ws/b", "main"}}));
    EXPECT_FALSE(app_state->open_tabs.count("main-1"));
    EXPECT_TRUE(app_state->open_tabs.count("main"));
    EXPECT_FALSE(bridge_state->workspace_for("main-1"));
    EXPECT_EQ(bridge_state->workspace_for("main"), "/ws/b");
    EXPECT_EQ(calls, (std::vector<std::string>{"roster main-1", "terminal main-1", "wizard main-1"}));

    // Focus changes only refresh the Window menu, a moment later.
    handle_window_event(app, {"main", shell::WindowEventKind::focus_changed, true});
    handle_window_event(app, {"main", shell::WindowEventKind::moved, false});
    EXPECT_EQ(app_state->claims.size(), 1u);
    for (int i = 0; i < 100 && refreshes < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(refreshes.load(), 2);
}

TEST_F(Fixture, SetupRunsFeatureServicesInOrder) {
    auto log = [&](std::string what) { return [this, what](auto&&...) { calls.push_back(what); }; };
    hooks().register_neighbour_state = log("state");
    hooks().unpack_starter_skills = [&](const AppHandle&) -> Result<UnpackReport> {
        calls.push_back("skills");
        return UnpackReport{3, "/skills"};
    };
    hooks().install_claude_stop_hook = [&]() -> Result<void> {
        calls.push_back("stop hook");
        return fail("settings file is read-only");
    };
    hooks().start_cli_done_watch = log("done watch");
    hooks().start_live_server = log("live");
    hooks().start_presence_flusher = log("presence");
    hooks().spawn_meeting_monitor = log("meeting");
    hooks().unpack_starter_profiles = [&](const AppHandle&) -> Result<UnpackReport> {
        calls.push_back("profiles");
        return fail("no space");
    };
    hooks().install_app_hide_observers = log("hide observers");
    hooks().install_app_menu = [&](const AppHandle&) -> Result<void> {
        calls.push_back("menu");
        return ok();
    };
    hooks().refresh_window_menu_items = log("window menu");
    hooks().install_tray = [&](const AppHandle&) -> Result<void> {
        calls.push_back("tray");
        return fail("no status area");
    };

    auto bridge_state = std::make_shared<bridge::BridgeState>();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_setup(app, bridge_state));
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(calls, (std::vector<std::string>{"state", "skills", "stop hook", "done watch", "live", "presence", "meeting",
                                               "profiles", "hide observers", "menu", "window menu", "tray"}));
    EXPECT_NE(err.find("[starter_skills] unpacked 3 files → /skills\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[cli-done-hook] install failed: settings file is read-only\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[starter_profiles] unpack error: no space\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[tray] install failed: no status area\n"), std::string::npos) << err;
    EXPECT_EQ(states.find<bridge::BridgeState>(), bridge_state);
    ASSERT_TRUE(bridge_state->app());
    EXPECT_EQ(bridge_state->app()->shell, &shell);
}

TEST_F(Fixture, AMenuThatCannotBeBuiltFailsSetup) {
    hooks().install_app_menu = [](const AppHandle&) -> Result<void> { return fail("menu model rejected"); };
    bool tray_installed = false;
    hooks().install_tray = [&](const AppHandle&) -> Result<void> {
        tray_installed = true;
        return ok();
    };
    auto result = run_setup(app, std::make_shared<bridge::BridgeState>());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "menu model rejected");
    EXPECT_FALSE(tray_installed);
}

TEST_F(Fixture, MovesAndResizesAreToldToThatWindowOnly) {
    handle_window_event(app, {"main-2", shell::WindowEventKind::moved, false});
    handle_window_event(app, {"main", shell::WindowEventKind::resized, false});
    handle_window_event(app, {"main", shell::WindowEventKind::focus_changed, true});

    std::vector<std::pair<std::string, std::string>> told;
    for (const auto& e : shell.event_log())
        if (e.name.rfind("corvane:window-", 0) == 0) told.emplace_back(e.name, e.target);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"corvane:window-moved", "main-2"},
                                                                       {"corvane:window-resized", "main"}}));
}

}  // namespace
}  // namespace corvane::app
