/*
 * Drives the preview server commands end to end, with shell scripts in place of the real tools. A
 * test makes a project folder whose marker files steer the scripts, starts a server through the
 * command table, then watches two shared records: the shell's event log and the tool log the
 * scripts append to. A start returns before its outcome is known, so tests wait for an event or a
 * log line first, and for the registry to go idle before they check that records are gone.
 * Argument errors and the two text helpers are checked without a running server.
 */
#include "features/dev_server/dev_server.h"

#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::dev_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::write_file;

// Stand-ins for npm, npx and quarto. Each writes down how it was run; what it does next is
// steered by marker files in the project folder.
constexpr const char* kFakeTool = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
echo "$(basename "$0") $* | $PWD | ${CORVANE_PRO_DEV_SERVER:-unset}" >> "$FAKE_LOG"
case "$(basename "$0")" in
npm)
  echo "added 1 package"; echo "npm warn something" >&2
  [ -f npm-fails ] && exit 1
  [ -f npm-hangs ] && exec sleep 1000
  mkdir -p node_modules/@iconify-json
  exit 0 ;;
esac
if [ -f server-ignores-term ]; then trap '' TERM; fi
if [ -f server-stays ]; then trap 'echo "TERM received" >> "$FAKE_LOG"; exit 0' TERM; fi
[ -f server-output.txt ] && cat server-output.txt
[ -f server-errors.txt ] && cat server-errors.txt >&2
if [ -f server-ignores-term ] || [ -f server-stays ]; then
  while :; do sleep 0.05; done
fi
exit 0
)SH";

// Members are initialised in this order, so temp has to come before bin and log, which are built
// from it. The shell and the states are still alive while the destructor body waits for the
// runners, so a runner that is still sending events has a valid shell to send them to.
struct Fixture {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    commands::CommandTable table;
    corvane::testing::TempDir temp{"corvane-devserver"};
    fs::path bin = temp / "bin";
    fs::path log = temp / "tools.log";
    corvane::testing::ScopedEnv env;

    // A test that leaves a tool out of the list gets a PATH without it, which is how the missing
    // program cases are made.
    explicit Fixture(std::vector<std::string> tools = {"npm", "npx", "quarto"}) {
        manage_state(states);
        register_commands(table);
        fs::create_directories(bin);
        for (const auto& tool : tools) {
            write_file(bin / tool, kFakeTool);
            fs::permissions(bin / tool, fs::perms::owner_all);
        }
        // Only the fakes: a real npm or quarto on this machine must never run here.
        env.set("PATH", bin.string());
        // The scripts inherit this variable and append a line to the file it names, so the log
        // shows what ran, in which folder and with which marker value.
        env.set("FAKE_LOG", log.string());
    }
    // Stops what a test left running, also after an ASSERT made it return early, before the
    // temporary folder and the shell go away.
    ~Fixture() {
        auto& servers = registry();
        std::vector<uint64_t> ids;
        {
            // The ids are copied under the lock and the stops come after it is released, because a
            // stop removes its record and would otherwise change the map during the loop.
            std::lock_guard lock(servers.mutex);
            for (auto& [id, entry] : servers.entries) ids.push_back(id);
        }
        for (auto id : ids) dev_server_stop(servers, id);
        EXPECT_TRUE(servers.wait_idle(20s)) << "a runner did not end";
    }

    DevServers& registry() { return states.get<DevServers>(); }

    // Runs a command through the table as a call from the window main, so the argument checks are
    // covered too. An unknown name comes back as an error instead of a null pointer being used.
    Result<json> call(const std::string& name, json args) {
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        EXPECT_EQ(command->mode, commands::Mode::sync) << name;
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", AppHandle{&shell, &states}});
    }

    // Markers are empty files, because the scripts test only whether they exist.
    fs::path project(const std::string& name, std::vector<std::string> markers = {}) {
        fs::path dir = temp / name;
        fs::create_directories(dir);
        for (const auto& marker : markers) write_file(dir / marker, "");
        return dir;
    }

    // A null answer means only that the request was accepted; an unknown profile or a missing
    // folder shows up later as an event. A failed ASSERT in here leaves this helper, not the test
    // that called it.
    void start(uint64_t id, const std::string& profile, const fs::path& dir) {
        auto answer = call("dev_server_start", {{"serverId", id}, {"req", {{"profile", profile}, {"dir", dir.string()}}}});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
    }

    struct Seen {
        std::string name;
        json payload;
    };
    // This server's events, in order.
    std::vector<Seen> events(uint64_t id) const {
        // The target is checked for every event in the log, not just for those of this server. A
        // payload without serverId counts as id 0, which no test here starts.
        std::vector<Seen> out;
        for (auto& e : shell.event_log()) {
            EXPECT_EQ(e.target, "*");
            if (e.payload.value("serverId", uint64_t(0)) == id) out.push_back({e.name, e.payload});
        }
        return out;
    }
    std::vector<std::string> lines(uint64_t id) const {
        std::vector<std::string> out;
        for (auto& e : events(id))
            if (e.name == "dev-server:log") out.push_back(e.payload["line"]);
        return out;
    }
    // Looks through the whole log on each round, so an event sent before the call also counts and
    // gives true at once. Tests also use it with a short limit to show that an event does not
    // come; the full limit is then spent.
    bool wait_for(uint64_t id, const std::string& name, std::chrono::milliseconds limit = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& e : events(id))
                if (e.name == name) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Searches the whole tool log, which all servers of one fixture share, so a match does not
    // tell which server wrote it.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Runners remove their records while a test is going on, so the size is read under the lock.
    size_t entries() {
        std::lock_guard lock(registry().mutex);
        return registry().entries.size();
    }
};

std::vector<std::string> names(const std::vector<Fixture::Seen>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.name);
    return out;
}

TEST(DevServer, QuartoPreviewStreamsItsOutputAnnouncesItsAddressOnceAndEnds) {
    Fixture f;
    auto dir = f.project("report");
    // Each line tests a rule: the carriage return goes, colour codes go, an empty line is kept,
    // byte ff becomes the replacement character, and text after the last newline is still passed
    // on. Both addresses are on stdout, so 3030 is seen before 4200.
    write_file(dir / "server-output.txt",
               "Preparing to preview\r\n"
               "\x1b[32m> http://localhost:3030/\x1b[0m\n"
               "\n"
               "Browse at http://localhost:4200/\n"
               "bad byte \xff here\n"
               "last line without end");
    write_file(dir / "server-errors.txt", "\x1b[1;31mWARN\x1b[0m on stderr\n");
    f.start(1, "quarto", dir);
    ASSERT_TRUE(f.wait_for(1, "dev-server:exit"));
    // The exit event alone does not prove that the runner has finished, so this wait comes before
    // the record count at the end.
    ASSERT_TRUE(f.registry().wait_idle(5s));

    auto lines = f.lines(1);
    std::sort(lines.begin(), lines.end());  // the two streams interleave freely
    std::vector<std::string> expected = {"Preparing to preview", "> http://localhost:3030/", "",
                                         "Browse at http://localhost:4200/", "bad byte \uFFFD here",
                                         "last line without end", "WARN on stderr"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    auto events = f.events(1);
    std::vector<json> ready;
    for (auto& e : events)
        if (e.name == "dev-server:ready") ready.push_back(e.payload);
    ASSERT_EQ(ready.size(), 1u) << "later addresses announce nothing more";
    EXPECT_EQ(ready[0], json({{"serverId", 1}, {"url", "http://localhost:3030"}}));
    EXPECT_EQ(names(events).back(), "dev-server:exit");
    EXPECT_EQ(events.back().payload, json({{"serverId", 1}}));

    // Links in the temporary path are resolved to match the folder the script logs. The closing 1
    // is the environment marker the server gets.
    EXPECT_EQ(read_file(f.log), "quarto preview index.qmd --no-execute --no-browser | " + fs::canonical(dir).string() + " | 1\n")
        << "a Quarto project never runs npm install";
    EXPECT_EQ(f.entries(), 0u);
}

TEST(DevServer, SlidevInstallsMissingDependenciesFirst) {
    struct Case {
        std::string what;
        std::vector<std::string> folders;  // made inside the deck before the start
        bool installs;
    };
    const Case cases[] = {
        {"no node_modules", {}, true},
        {"node_modules without @iconify-json", {"node_modules"}, true},
        {"everything present", {"node_modules/@iconify-json"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto dir = f.project("deck");
        // A bare node_modules folder is not enough to skip the install; the inner folder has to be
        // there.
        for (const auto& folder : c.folders) fs::create_directories(dir / folder);
        write_file(dir / "server-output.txt", "  Slidev  ready at http://127.0.0.1:3031/\n");
        f.start(2, "slidev", dir);
        ASSERT_TRUE(f.wait_for(2, "dev-server:exit"));
        ASSERT_TRUE(f.registry().wait_idle(5s));

        const std::string cwd = fs::canonical(dir).string();
        std::vector<std::string> expected_lines;
        std::string expected_log;
        // The fake npm prints two lines of its own and neither is expected here; these two
        // messages are the runner's.
        if (c.installs) {
            expected_lines = {"Installing dependencies (npm install)\u2026 this can take a minute.", "Dependencies installed."};
            expected_log = "npm install | " + cwd + " | unset\n";  // the marker is for the server only
        }
        expected_lines.push_back("  Slidev  ready at http://127.0.0.1:3031/");
        expected_log += "npx slidev | " + cwd + " | 1\n";
        EXPECT_EQ(f.lines(2), expected_lines) << "npm's own output is not passed on";
        EXPECT_EQ(read_file(f.log), expected_log);
        // Each line is one log event, and ready follows the line that holds the address. With an
        // install that makes three log events, then ready and exit; without one it is a single log
        // event and the same two.
        std::vector<std::string> expected_events(expected_lines.size(), "dev-server:log");
        expected_events.push_back("dev-server:ready");
        expected_events.push_back("dev-server:exit");
        EXPECT_EQ(names(f.events(2)), expected_events);
    }
}

TEST(DevServer, FailuresBeforeTheServerRunsAreOneErrorAndNoExit) {
    struct Case {
        std::string what;
        std::string profile;
        std::vector<std::string> markers;
        std::vector<std::string> tools;  // the fakes on PATH
        bool remove_folder;
        std::string message;
        std::string ran;  // what the tool log should hold afterwards
    };
    const Case cases[] = {
        {"unknown profile", "vite", {}, {"npm", "npx", "quarto"}, false, "unsupported profile: vite", ""},
        {"folder gone", "quarto", {}, {"npm", "npx", "quarto"}, true, "output folder no longer exists", ""},
        {"npm install fails", "slidev", {"npm-fails"}, {"npm", "npx", "quarto"}, false,
         "npm install failed \u2014 is Node installed?", "npm install"},
        {"npm missing", "slidev", {}, {"npx", "quarto"}, false, "npm install failed \u2014 is Node installed?", ""},
        {"npm install takes too long", "slidev", {"npm-hangs"}, {"npm", "npx", "quarto"}, false,
         "npm install failed \u2014 is Node installed?", "npm install"},
        {"server program missing", "quarto", {}, {"npm", "npx"}, false,
         "could not start the dev server: No such file or directory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.tools);
        // The hanging npm sleeps for 1000 seconds, so the limit is cut to half a second. It has to
        // be set before the start, and it bounds the fake npm in the other cases too.
        f.registry().install_limit = 500ms;
        auto dir = f.project("project", c.markers);
        // The folder goes before the start, yet the start still answers null, so the event is what
        // reports the loss.
        if (c.remove_folder) fs::remove_all(dir);
        f.start(3, c.profile, dir);
        ASSERT_TRUE(f.wait_for(3, "dev-server:error"));
        ASSERT_TRUE(f.registry().wait_idle(10s));
        auto events = f.events(3);
        // A slidev case can log its install message first, so the error is looked for as the last
        // event and counted below, not expected to be the sole event.
        EXPECT_EQ(events.back().payload, json({{"serverId", 3}, {"message", c.message}}));
        for (auto& e : events) EXPECT_NE(e.name, "dev-server:exit");
        auto seen = names(events);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "dev-server:error"), 1);
        std::string ran = read_file(f.log);
        // Keeps the text before the first bar: "npm install | folder | unset" becomes "npm
        // install". With an empty log find gives npos and the result is empty, which stands for no
        // tool having run.
        EXPECT_EQ(ran.substr(0, ran.find(" |")), c.ran);
        EXPECT_EQ(f.entries(), 0u);
    }
}

TEST(DevServer, StopEndsTheWholeGroupWithTermThenKillAndStillReportsTheExit) {
    struct Case {
        std::string what;
        std::string marker;
        // The first case must end below 550 ms, before the kill at 600 ms, so a server that ended
        // only by the kill would fail it. The second must take at least 550 ms, which leaves 50 ms
        // of slack under the delay.
        std::chrono::milliseconds at_least, below;
    };
    const Case cases[] = {
        {"a server that ends on SIGTERM", "server-stays", 0ms, 550ms},
        {"a server that ignores SIGTERM is killed 600 ms later", "server-ignores-term", 550ms, 5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // The file inside @iconify-json brings that folder with it, so no install runs and the
        // first log line is the server's own.
        auto dir = f.project("deck", {c.marker, "node_modules/@iconify-json/x"});
        write_file(dir / "server-output.txt", "Local: http://localhost:5173/\n");
        f.start(4, "slidev", dir);
        ASSERT_TRUE(f.wait_for(4, "dev-server:ready"));
        // The server must still be running here, or the exit seen later would not be the result of
        // the stop.
        EXPECT_FALSE(f.wait_for(4, "dev-server:exit", 100ms));

        // The clock is read before the call, so time spent inside the stop counts as well.
        auto stopped = std::chrono::steady_clock::now();
        auto answer = f.call("dev_server_stop", {{"serverId", 4}});
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->is_null());
        EXPECT_EQ(f.entries(), 0u) << "the record goes at once";
        ASSERT_TRUE(f.wait_for(4, "dev-server:exit"));
        auto took = std::chrono::steady_clock::now() - stopped;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        // This script has a handler that writes the line; the one that ignores the signal leaves
        // nothing to wait for.
        if (c.marker == "server-stays") {
            EXPECT_TRUE(f.wait_for_log("TERM received"));
        }
        // The shell may add a line of its own about the ended child.
        auto seen = names(f.events(4));
        // The least is three events: the address line, ready and exit. It must hold before seen[1]
        // is read.
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[1], "dev-server:ready");
        EXPECT_EQ(seen.back(), "dev-server:exit");
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "dev-server:exit"), 1);
    }
}

TEST(DevServer, StopDuringInstallEndsNpmAndThePreviewQuietly) {
    Fixture f;
    auto dir = f.project("deck", {"npm-hangs"});
    f.start(5, "slidev", dir);
    // The tool log shows that npm has started, so the stop lands in the middle of the install and
    // not before it.
    ASSERT_TRUE(f.wait_for_log("npm install"));
    ASSERT_TRUE(f.call("dev_server_stop", {{"serverId", 5}}));
    ASSERT_TRUE(f.registry().wait_idle(5s)) << "a stop must end a stalled npm install";
    // The one log event is the message that the install has begun. A stop is not a failure, so no
    // error follows, and no exit either, as no server ran.
    EXPECT_EQ(names(f.events(5)), std::vector<std::string>{"dev-server:log"});
    EXPECT_EQ(read_file(f.log).find("npx"), std::string::npos) << "the server must not start after a stop";
}

TEST(DevServer, StopOfAnUnknownIdDoesNothing) {
    Fixture f;
    auto dir = f.project("deck", {"server-stays"});
    f.start(6, "quarto", dir);
    ASSERT_TRUE(f.wait_for_log("quarto preview"));
    // No server has id 99. The answer is still null and not an error, so a caller may stop a
    // server whose record has already gone.
    auto answer = f.call("dev_server_stop", {{"serverId", 99}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    // Absence can only be shown by waiting, so a passing run spends the full 300 ms here.
    EXPECT_FALSE(f.wait_for(6, "dev-server:exit", 300ms)) << "another server must not be touched";
    EXPECT_TRUE(f.events(99).empty());
    EXPECT_EQ(f.entries(), 1u);
}

// Two runners share id 7 for a while. A first runner that cleared the record by id alone would
// take away the second server's record, and a later stop would no longer find that server.
TEST(DevServer, StartingAnIdAgainStopsTheFirstServerAndKeepsTheSecondStoppable) {
    Fixture f;
    auto first = f.project("first", {"server-stays"});
    auto second = f.project("second", {"server-stays"});
    write_file(first / "server-output.txt", "Browse at http://localhost:4200/\n");
    f.start(7, "quarto", first);
    ASSERT_TRUE(f.wait_for(7, "dev-server:ready"));
    write_file(second / "server-output.txt", "Browse at http://localhost:4300/\n");
    f.start(7, "quarto", second);
    // The script's handler writes this line on SIGTERM, and no stop has been called yet, so the
    // signal comes from the second start.
    ASSERT_TRUE(f.wait_for_log("TERM received")) << "the first server must not be left running";
    // The events are counted because wait_for would return at once on the first server's ready.
    auto both_ready = [&] {
        size_t ready = 0;
        for (auto& e : f.events(7)) ready += e.name == "dev-server:ready";
        return ready == 2;
    };
    // 1000 rounds of 10 ms give the second server about ten seconds to get ready.
    for (int i = 0; i < 1000 && !both_ready(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(both_ready());
    std::this_thread::sleep_for(200ms);  // the first runner has ended by now
    EXPECT_EQ(f.entries(), 1u) << "the first runner must not remove the second server's record";

    ASSERT_TRUE(f.call("dev_server_stop", {{"serverId", 7}}));
    EXPECT_TRUE(f.registry().wait_idle(5s));
    std::string log = read_file(f.log);
    size_t terms = 0;
    // Moving one past each match lets find go on to the next. Two lines are expected: one from the
    // second start and one from the stop above.
    for (size_t at = 0; (at = log.find("TERM received", at)) != std::string::npos; ++at) ++terms;
    EXPECT_EQ(terms, 2u);
}

TEST(DevServerCommands, BindTheirArguments) {
    Fixture f;
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // A missing key is named as such, while a bad value names the argument and what was expected.
    // Nothing is converted: the string "1" is not taken as a number, and -1 is refused instead of
    // wrapping round to a huge u64.
    const Case cases[] = {
        {"dev_server_start", {{"req", {{"profile", "quarto"}, {"dir", "/x"}}}}, "command dev_server_start missing required key serverId"},
        {"dev_server_start", {{"serverId", 1}}, "command dev_server_start missing required key req"},
        {"dev_server_start", {{"serverId", -1}, {"req", {{"profile", "quarto"}, {"dir", "/x"}}}},
         "invalid args `serverId` for command `dev_server_start`: invalid value: integer `-1`, expected u64"},
        {"dev_server_start", {{"serverId", 1}, {"req", {{"profile", "quarto"}}}},
         "invalid args `req` for command `dev_server_start`: missing field `dir`"},
        {"dev_server_start", {{"serverId", 1}, {"req", {{"profile", 3}, {"dir", "/x"}}}},
         "invalid args `req` for command `dev_server_start`: invalid type: integer `3`, expected a string"},
        {"dev_server_start", {{"serverId", 1}, {"req", "quarto"}},
         "invalid args `req` for command `dev_server_start`: invalid type: string \"quarto\", expected struct DevServerReq"},
        {"dev_server_stop", json::object(), "command dev_server_stop missing required key serverId"},
        {"dev_server_stop", {{"serverId", "1"}},
         "invalid args `serverId` for command `dev_server_stop`: invalid type: string \"1\", expected u64"},
    };
    for (const auto& c : cases) {
        auto answer = f.call(c.command, c.args);
        ASSERT_FALSE(answer) << c.args.dump();
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(f.shell.event_log().empty()) << "a refused start must not start anything";
}

TEST(DevServerText, StripAnsiRemovesEscapeSequences) {
    struct Case {
        std::string_view in, out;
    };
    // An escape that opens with a square bracket runs on to its final letter, so ESC[1;38;5;208m
    // goes as a whole. Without the bracket just ESC and one character go, so ESC(B leaves B. That
    // character may take several bytes: cutting the two-byte é in half would leave broken UTF-8.
    const Case cases[] = {
        {"\x1b[32m> ready\x1b[0m", "> ready"},
        {"\x1b[1;38;5;208mcolour\x1b[39m", "colour"},
        {"cut \x1b[12", "cut "},                   // no final letter: the rest goes
        {"\x1b]0;title\x07text", "0;title\x07text"},  // other sequences lose only ESC and one character
        {"\x1b(Bplain", "Bplain"},
        {"end\x1b", "end"},
        {"\x1b\u00e9t\u00e9", "t\u00e9"},           // the character after ESC goes whole
        {"no escapes \u2713", "no escapes \u2713"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

TEST(DevServerText, FindsTheLocalAddressWithoutItsPath) {
    struct Case {
        std::string_view line;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"> http://localhost:3030/", "http://localhost:3030"},
        {"Browse at http://localhost:4200/", "http://localhost:4200"},
        {"at http://127.0.0.1:8080/ and http://localhost:5173/", "http://localhost:5173"},
        {"http://localhost:/x then http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://localhost:80a", "http://localhost:80"},
        {"https://localhost:3000/", std::nullopt},
        {"http://0.0.0.0:3000", std::nullopt},
        {"http://localhost:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_localhost_url(c.line), c.url) << c.line;
}

}  // namespace
}  // namespace corvane::dev_server
