#include "app/windows/claims.h"

#include "app/hooks.h"
#include "tests/support/test_support.h"
#include "tests/app/windows/windows_fixture.h"

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>

namespace corvane::app::windows {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;

const std::string kComposed = "caf\xC3\xA9";     // "café", é as one code point
const std::string kDecomposed = "cafe\xCC\x81";  // "e" + combining acute accent

TEST(AppNormalizeWorkspacePath, ComparesTheSameFolderAsOne) {
    TempDir dir("corvane-claims");
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "proj" / "sub");
    fs::create_directories(root / kComposed);
    fs::create_directory_symlink(root / "proj", root / "link");
    const std::string r = root.string();

    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {r + "/proj", r + "/proj"},
        {r + "/proj///", r + "/proj"},
        {r + "/link/", r + "/proj"},                  // a symbolic link is its target
        {r + "/proj/sub/..", r + "/proj"},
        {r + "/" + kDecomposed, r + "/" + kComposed},  // decomposed accents compose
        {r + "/" + kComposed + "/", r + "/" + kComposed},
        {r + "/missing/" + kDecomposed + "//", r + "/missing/" + kComposed},  // kept as typed, trimmed
        {"C:\\work\\\\", "C:\\work"},
        {"/nowhere/a/\\\\", "/nowhere/a/"},  // "/" first, then "\": a "/" before the backslashes stays
        {"/nowhere/a\\/", "/nowhere/a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_workspace_path(c.input), c.expected) << c.input;

    // A relative path resolves against the current folder.
    auto cwd = fs::current_path();
    fs::current_path(root);
    EXPECT_EQ(normalize_workspace_path("proj/sub/"), r + "/proj/sub");
    fs::current_path(cwd);
}

struct ClaimsWorld : WindowsWorld {
    TempDir dir{"corvane-claims"};
    fs::path root = fs::canonical(dir.path());
    std::atomic<int> menu_refreshes{0};

    ClaimsWorld() {
        hooks().refresh_window_menu_items = [this](const AppHandle&) { ++menu_refreshes; };
        add_window("main", 0, 0, 800, 600);
        add_window("main-2", 50, 50, 800, 600);
        fs::create_directories(root / "a");
        fs::create_directories(root / "b");
    }
    ~ClaimsWorld() { hooks() = Hooks{}; }

    std::string path(const std::string& name) { return (root / name).string(); }
    Result<json> claim(const std::string& window, const std::string& workspace) {
        return call("claim_workspace_for_window", {{"workspacePath", workspace}}, window);
    }
};

struct AppClaims : WithTest<ClaimsWorld> {};

TEST_F(AppClaims, OneWorkspaceOneWindow) {
    ASSERT_TRUE(claim("main", path("a") + "/"));
    EXPECT_EQ(state->claims, (std::map<std::string, std::string>{{path("a"), "main"}}));
    EXPECT_EQ(events_named("corvane:window-list-changed"), 1u);
    EXPECT_EQ(menu_refreshes.load(), 1);

    // Claiming it again from the same window changes nothing and announces nothing.
    ASSERT_TRUE(claim("main", path("a")));
    EXPECT_EQ(events_named("corvane:window-list-changed"), 1u);
    EXPECT_EQ(menu_refreshes.load(), 1);

    // Another visible window: refused, and the holder comes to the front, restored.
    ASSERT_TRUE(shell.set_minimized("main", true));
    ASSERT_TRUE(shell.focus_window("main-2"));
    EXPECT_EQ(claim("main-2", path("a")).error(), "workspace already open in window: main");
    EXPECT_FALSE(info("main").minimized);
    EXPECT_TRUE(info("main").focused);

    // A window that claims B gives up A in the same step.
    ASSERT_TRUE(claim("main", path("b")));
    EXPECT_EQ(state->claims, (std::map<std::string, std::string>{{path("b"), "main"}}));
    ASSERT_TRUE(claim("main-2", path("a")));
    EXPECT_EQ(state->claims.size(), 2u);
}

TEST_F(AppClaims, NormalizationEqualPathsAreOneWorkspace) {
    fs::create_directories(root / kComposed);
    fs::create_directory_symlink(root / "a", root / "link-to-a");
    ASSERT_TRUE(claim("main", path(kComposed)));
    EXPECT_EQ(claim("main-2", path(kDecomposed)).error(), "workspace already open in window: main");
    ASSERT_TRUE(claim("main-2", path("link-to-a")));
    EXPECT_EQ(claim("main", path("a") + "//").error(), "workspace already open in window: main-2");
    // A folder that does not exist is claimed under its trimmed, composed text.
    ASSERT_TRUE(claim("main", "/nowhere/" + kDecomposed + "/"));
    EXPECT_EQ(state->claims.count("/nowhere/" + kComposed), 1u);
}

TEST_F(AppClaims, AClaimOfAWindowThatIsGoneIsTakenOver) {
    state->claims[path("a")] = "main-closed";
    ASSERT_TRUE(claim("main", path("a")));
    EXPECT_EQ(state->claims, (std::map<std::string, std::string>{{path("a"), "main"}}));
    EXPECT_EQ(events_named("corvane:window-list-changed"), 1u);
}

TEST_F(AppClaims, AHiddenHolderIsWaitedFor) {
    ASSERT_TRUE(claim("main-2", path("a")));
    ASSERT_TRUE(shell.hide_window("main-2"));  // closing
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(shell.destroy_window("main-2"));
    });
    auto started = std::chrono::steady_clock::now();
    auto claimed = claim("main", path("a"));
    closer.join();
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(state->claims.at(path("a")), "main");
}

TEST_F(AppClaims, AHolderThatStaysHiddenTimesOut) {
    ASSERT_TRUE(claim("main-2", path("a")));
    ASSERT_TRUE(shell.hide_window("main-2"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(claim("main", path("a")).error(), "workspace cleanup timeout: main-2");
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(2800));  // 30 checks, 100 ms apart
    EXPECT_LT(waited, std::chrono::milliseconds(5000));
    EXPECT_EQ(state->claims.at(path("a")), "main-2");
    EXPECT_FALSE(info("main-2").visible);  // a closing window is not brought back
}

TEST_F(AppClaims, ReleaseForgetsOnlyTheCallersClaims) {
    ASSERT_TRUE(claim("main", path("a")));
    ASSERT_TRUE(claim("main-2", path("b")));
    const size_t announced = events_named("corvane:window-list-changed");

    // Another window's workspace: nothing changes, but the change is still announced.
    ASSERT_TRUE(call("release_workspace_from_window", {{"workspacePath", path("b")}}, "main"));
    EXPECT_EQ(state->claims.size(), 2u);
    EXPECT_EQ(events_named("corvane:window-list-changed"), announced + 1);

    ASSERT_TRUE(call("release_workspace_from_window", {{"workspacePath", path("b") + "/"}}, "main-2"));
    EXPECT_EQ(state->claims, (std::map<std::string, std::string>{{path("a"), "main"}}));

    state->claims["/extra"] = "main";
    ASSERT_TRUE(call("release_workspace_from_window", json::object(), "main"));
    EXPECT_TRUE(state->claims.empty());
    EXPECT_EQ(events_named("corvane:window-list-changed"), announced + 3);
}

TEST_F(AppClaims, ANewClaimSweepsTheWorkspace) {
    // An office lock file left behind two days ago is moved into the workspace's trash.
    const fs::path lock = root / "a" / "~$report.docx";
    corvane::testing::write_file(lock, "lock");
    struct utimbuf old {};
    old.actime = old.modtime = ::time(nullptr) - 2 * 24 * 3600;
    ASSERT_EQ(::utime(lock.c_str(), &old), 0);

    ASSERT_TRUE(claim("main", path("a") + "/"));
    for (int i = 0; i < 200 && fs::exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(fs::is_directory(root / "a" / ".corvane" / "trash"));
}

TEST_F(AppClaims, TabReports) {
    json tabs = json::array({{{"id", "t1"}, {"title", "Notes"}, {"modified", true}, {"active", false}},
                             {{"id", "t2"}, {"title", "Plan"}, {"modified", false}, {"active", true}, {"extra", 1}}});
    ASSERT_TRUE(call("set_open_tabs_for_window", {{"tabs", tabs}}, "main-2"));
    EXPECT_EQ(state->tabs_of("main-2"), (std::vector<OpenTabRef>{{"t1", "Notes", true, false}, {"t2", "Plan", false, true}}));
    EXPECT_EQ(menu_refreshes.load(), 1);

    ASSERT_TRUE(call("set_open_tabs_for_window", {{"tabs", json::array()}}, "main-2"));
    EXPECT_EQ(state->tabs_of("main-2"), std::vector<OpenTabRef>{});

    struct Bad {
        json tabs;
        const char* error;
    };
    const Bad bad[] = {
        {json::array({{{"id", "t"}, {"title", "T"}, {"modified", false}}}),
         "invalid args `tabs` for command `set_open_tabs_for_window`: missing field `active`"},
        {json::array({{{"id", 1}, {"title", "T"}, {"modified", false}, {"active", true}}}),
         "invalid args `tabs` for command `set_open_tabs_for_window`: invalid type: integer `1`, expected a string"},
        {json::array({"t"}),
         "invalid args `tabs` for command `set_open_tabs_for_window`: invalid type: string \"t\", expected struct OpenTabRef"},
    };
    for (const auto& b : bad) EXPECT_EQ(call("set_open_tabs_for_window", {{"tabs", b.tabs}}, "main-2").error(), b.error);
    EXPECT_EQ(state->tabs_of("main-2"), std::vector<OpenTabRef>{});  // a refused report changes nothing
}

}  // namespace
}  // namespace corvane::app::windows
