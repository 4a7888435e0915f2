#include "app/aux/aux_windows.h"

#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvane::app::aux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

struct AuxWorld {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    commands::CommandTable table;

    AuxWorld() {
        register_commands(table);
        shell::WindowSpec main;
        main.label = "main";
        EXPECT_TRUE(shell.create_window(main));
    }

    Result<json> call(const std::string& name, json args = json::object()) {
        const commands::Command* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        auto answer = command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", app});
        shell.drain_main_queue();  // the creations the command posted
        if (!answer) return Failure(answer.error());
        return json::parse(answer->dump());
    }

    size_t dismissed() const {
        size_t n = 0;
        for (const auto& e : shell.event_log()) {
            if (e.name != "aside:dismissed") continue;
            EXPECT_EQ(e.payload, json(nullptr));
            EXPECT_EQ(e.target, "*");
            ++n;
        }
        return n;
    }
};

TEST(AsideWindow, OpensOnceThenComesBackAndTellsTheWindows) {
    AuxWorld world;
    ASSERT_EQ(world.call("open_aside_window").value(), json(nullptr));
    auto aside = world.shell.window("aside");
    ASSERT_TRUE(aside);
    EXPECT_EQ((std::vector<std::string>{aside->title, aside->page}), (std::vector<std::string>{"Aside", "aside.html"}));
    EXPECT_EQ((std::array{aside->inner_w, aside->inner_h, aside->min_inner_w, aside->min_inner_h}),
              (std::array{560, 460, 300, 40}));
    EXPECT_EQ(std::pair(aside->outer_w, aside->outer_h), std::pair(560, 460)) << "drawn without a frame";
    EXPECT_TRUE(aside->visible);
    EXPECT_TRUE(aside->focused);
    EXPECT_EQ(world.dismissed(), 0u) << "a new aside window is not announced";

    ASSERT_EQ(world.call("aside_hide").value(), json(nullptr));
    EXPECT_FALSE(world.shell.window("aside")->visible);
    ASSERT_TRUE(world.shell.focus_window("main"));

    ASSERT_EQ(world.call("open_aside_window").value(), json(nullptr));
    aside = world.shell.window("aside");
    EXPECT_TRUE(aside->visible);
    EXPECT_TRUE(aside->focused);
    EXPECT_EQ(world.dismissed(), 1u) << "the minimized question's reminder goes away";
    EXPECT_EQ(world.shell.windows().size(), 2u) << "never a second aside window";
}

TEST(AsideWindow, HideAndCloseWithAndWithoutAWindow) {
    AuxWorld world;
    EXPECT_EQ(world.call("aside_hide").error(), "no aside window");
    ASSERT_EQ(world.call("aside_close").value(), json(nullptr));
    EXPECT_EQ(world.dismissed(), 1u) << "closing announces even when there was nothing to close";

    ASSERT_TRUE(world.call("open_aside_window"));
    ASSERT_TRUE(world.call("aside_hide"));
    ASSERT_EQ(world.call("aside_close").value(), json(nullptr));
    EXPECT_FALSE(world.shell.window("aside"));
    EXPECT_EQ(world.dismissed(), 2u);
    EXPECT_EQ(world.call("aside_hide").error(), "no aside window");
}

TEST(BrowserWindow, OpensOnceThenOnlyAsksForTheFocus) {
    AuxWorld world;
    ASSERT_EQ(world.call("open_browser_window").value(), json(nullptr));
    auto browser = world.shell.window("browser-gate");
    ASSERT_TRUE(browser);
    EXPECT_EQ((std::vector<std::string>{browser->title, browser->page}),
              (std::vector<std::string>{"Corvane — AI Browser", "browser-window.html"}));
    EXPECT_EQ((std::array{browser->inner_w, browser->inner_h, browser->min_inner_w, browser->min_inner_h}),
              (std::array{960, 720, 420, 320}));
    EXPECT_GT(browser->outer_h, browser->inner_h) << "a framed window";

    ASSERT_TRUE(world.shell.focus_window("main"));
    ASSERT_EQ(world.call("open_browser_window").value(), json(nullptr));
    EXPECT_TRUE(world.shell.window("browser-gate")->focused);
    EXPECT_EQ(world.shell.windows().size(), 2u);
    EXPECT_TRUE(world.shell.event_log().empty());
}

TEST(PrintWindow, CloseDestroysItOrDoesNothing) {
    AuxWorld world;
    EXPECT_EQ(world.call("close_print_window").value(), json(nullptr));
    shell::WindowSpec print;
    print.label = "print-window";
    ASSERT_TRUE(world.shell.create_window(print));
    EXPECT_EQ(world.call("close_print_window").value(), json(nullptr));
    EXPECT_FALSE(world.shell.window("print-window"));
    EXPECT_TRUE(world.shell.window("main"));
}

// An xdg-open of the test's own on PATH that writes each argument on a line of its own.
struct FakeOpener {
    TempDir dir;
    ScopedEnv env;
    fs::path record = dir / "opened";

    explicit FakeOpener(bool present = true) {
        fs::create_directories(dir / "bin");
        if (present) {
            write_file(dir / "bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                                 record.string() + ".tmp\n/bin/mv " + record.string() + ".tmp " +
                                                 record.string() + "\n");
            ::chmod((dir / "bin/xdg-open").c_str(), 0755);
        }
        env.set("PATH", (dir / "bin").string());
    }

    // The arguments, once the program has run (it is not waited for).
    std::string opened() const {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(10ms))
            if (fs::exists(record)) return read_file(record);
        return "(never ran)";
    }
};

TEST(PrintPreview, HandsTheFileOverAsOneArgument) {
    struct Case {
        std::string path;
        std::string opened;
    };
    const Case cases[] = {
        {"/tmp/My Report \"final\" 'v2'.pdf", "/tmp/My Report \"final\" 'v2'.pdf\n"},
        {"relative dir/a;b $(x).pdf", "relative dir/a;b $(x).pdf\n"},
        {"-x.pdf", "./-x.pdf\n"},  // never taken for an option of xdg-open
        {"--help", "./--help\n"},
    };
    for (const auto& c : cases) {
        AuxWorld world;
        FakeOpener opener;
        ASSERT_EQ(world.call("open_print_preview", {{"pdfPath", c.path}}).value(), json(nullptr)) << c.path;
        EXPECT_EQ(opener.opened(), c.opened);
    }
}

TEST(PrintPreview, FailuresToStart) {
    AuxWorld world;
    FakeOpener missing(false);
    EXPECT_EQ(world.call("open_print_preview", {{"pdfPath", "/x.pdf"}}).error(),
              "Failed to open PDF in Preview.app: No such file or directory");
    // A path that a NUL byte would cut short never reaches the opener.
    EXPECT_EQ(world.call("open_print_preview", {{"pdfPath", std::string("/x.pdf\0/etc/passwd", 18)}}).error(),
              "invalid args `pdfPath` for command `open_print_preview`: pdfPath contains a NUL byte");
    EXPECT_EQ(world.call("open_print_preview").error(), "command open_print_preview missing required key pdfPath");
    EXPECT_EQ(world.call("open_auth_window").error(), "No such file or directory");
}

TEST(SignIn, OpensTheWebApplicationsSignInPage) {
    struct Case {
        std::optional<std::string> setting;
        std::string opened;
    };
    const Case cases[] = {
        {std::nullopt, "https://corvane.app/?auth=login\n"},
        {"", "https://corvane.app/?auth=login\n"},
        {"https://staging.example.test/app", "https://staging.example.test/app?auth=login\n"},
    };
    for (const auto& c : cases) {
        AuxWorld world;
        FakeOpener opener;
        opener.env.set("CORVANE_WEB_APP_URL", c.setting);
        ASSERT_EQ(world.call("open_auth_window").value(), json(nullptr));
        EXPECT_EQ(opener.opened(), c.opened);
    }
}

}  // namespace
}  // namespace corvane::app::aux
