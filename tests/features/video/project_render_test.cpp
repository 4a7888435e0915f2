/*
 * Runs HyperFrames and Revideo renders end to end through the real npx and npm, with a small
 * script in each project playing the render tool. The fixtures build a throwaway project and pass
 * FAKE_RENDER_MODE, which picks what the script does, and FAKE_RENDER_LOG, the folder where it
 * leaves its arguments, environment or process id. A test sets the mode before it starts a render,
 * then checks the returned path or error and the progress lines gathered by the sink. The choice
 * of the newest mp4 and the commands that wrap the renders are tested here as well.
 */
#include "features/video/project_render.h"

#include "features/video/render_commands.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/features/video/video_fixture.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>

namespace corvane::video::project_render_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;
using namespace std::chrono_literals;

// Starts a render whose child hangs, cancels it once the child has written its pid to
// <log>/child, and checks that the render ends as cancelled and takes the child with it.
template <class Log, class Start>
void expect_cancel_ends_child(const Log& log, Start start) {
    // Shared with the render, which watches it while this thread sets it. It is declared before
    // job so that it outlives it: the destructor of a std::async future waits for the task, even
    // when an ASSERT below returns early.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto job = std::async(std::launch::async, [&] { return start(flag); });
    // The file can exist for a moment before the pid is in it, because a shell redirection creates
    // it first; hence the check for content as well.
    ASSERT_TRUE(fixture::eventually([&] { return fs::exists(log / "child") && !read_file(log / "child").empty(); }));
    // stoi stops at the newline that the shell version writes after the number.
    const pid_t child = std::stoi(read_file(log / "child"));
    flag->store(true);
    // The child would run for minutes or without end, so finishing within this time shows that the
    // flag ended it.
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    auto result = job.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    // Polled because a killed process can stay visible for a short while after the render has
    // returned.
    EXPECT_TRUE(fixture::eventually([&] { return fixture::process_gone(child); }));
}

// Moves the modification time into the past, so that tests can order files without sleeping; a
// larger age means an older file.
void set_age(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(NewestMp4In, LatestModificationAmongMp4EntriesInAnyCase) {
    TempDir dir("vtx-renders");
    write_file(dir / "older.mp4", "a");
    set_age(dir / "older.mp4", 100s);
    write_file(dir / "out.MP4", "b");
    set_age(dir / "out.MP4", 50s);
    // These three keep their current time and are therefore the newest entries. Picking one of
    // them would mean the extension is matched too loosely: .mp4v only begins like it, and a file
    // named mp4 has none.
    write_file(dir / "clip.mp4v", "newest but not an mp4");
    write_file(dir / "notes.txt", "newest too");
    write_file(dir / "mp4", "no extension at all");
    EXPECT_EQ(newest_mp4_in(dir.path()), dir / "out.MP4");

    // A folder whose name ends in .mp4 counts like a file.
    fs::create_directory(dir / "take2.Mp4");
    set_age(dir / "take2.Mp4", 10s);
    EXPECT_EQ(newest_mp4_in(dir.path()), dir / "take2.Mp4");

    // A folder that cannot be listed gives the same empty answer as one without an mp4, not an
    // exception.
    EXPECT_EQ(newest_mp4_in(dir / "missing"), std::nullopt);
    TempDir empty("vtx-renders-empty");
    write_file(empty / "a.mov", "x");
    EXPECT_EQ(newest_mp4_in(empty.path()), std::nullopt);
}

TEST(NewestMp4In, EqualTimesGoToTheFirstListed) {
    TempDir dir("vtx-renders-tie");
    // One time value is reused for the three files, since separate calls to now() would differ
    // slightly and leave no tie.
    const auto when = fs::file_time_type::clock::now() - 30s;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        write_file(dir / name, name);
        fs::last_write_time(dir / name, when);
    }
    // Directory order is unspecified, so the expected file is read from a listing instead of being
    // assumed to be a.mp4. The folder does not change in between, so both listings should agree.
    // An entry with an equal time must not replace the one already chosen.
    fs::path first;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        first = entry.path();
        break;
    }
    EXPECT_EQ(newest_mp4_in(dir.path()), first);
}

// Node's own tools (the real npx and npm) in a fresh home, kept off the network: nothing a test
// runs may reach the package registry.
struct NodeProjects : ::testing::Test {
    TempHome home;
    TempDir dir{"vtx-project"};
    TempDir log{"vtx-project-log"};
    ScopedEnv env;
    // Tests that look at one run alone replace this with a new sink, because lines from earlier
    // runs stay in it.
    std::shared_ptr<fixture::RecordingSink> sink = std::make_shared<fixture::RecordingSink>();

    void SetUp() override {
        CORVANE_NEEDS("node", "npm", "npx");
        // npm and npx read npm_config_ variables as settings. Offline makes a package that is not
        // in the cache an immediate error instead of a download.
        env.set("npm_config_offline", "true");
        env.set("npm_config_update_notifier", "false");
        env.set("npm_config_audit", "false");
        env.set("npm_config_fund", "false");
        // The cache lies in the fresh home, so a package cached on the developer's machine cannot
        // satisfy npx. The case without a project copy depends on this.
        env.set("npm_config_cache", (home / ".npm").string());
        env.set("FAKE_RENDER_LOG", log.path().string());
        // The default for each test. The script reads it from its environment when it starts, so a
        // change affects only renders started afterwards.
        env.set("FAKE_RENDER_MODE", "ok");
    }

    bool has_line(std::string_view line) {
        // Taken once, so that begin and end belong to the same container. A match needs the whole
        // line, not a part of it.
        auto lines = sink->lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// A HyperFrames project whose own copy of the tool is a shell script: it records its arguments
// and environment, prints progress (a line rewritten with CR among them) and writes renders.
constexpr std::string_view kHyperframesTool = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_RENDER_LOG/args"
env > "$FAKE_RENDER_LOG/env"
printf 'frame 1/2\rframe 2/2\n'
echo "encoding" >&2
mkdir -p renders
case "$FAKE_RENDER_MODE" in
  ok) echo old > renders/older.mp4; touch -d '2 minutes ago' renders/older.mp4; echo new > renders/out.MP4 ;;
  fail) exit 3 ;;
  none) echo not-a-video > renders/out.webm ;;
  hang) sleep 300 & echo $! > "$FAKE_RENDER_LOG/child"; wait ;;
esac
exit 0
)";

// Adds the least that passes for a HyperFrames project: an index.html and an executable in
// node_modules/.bin, where npx looks before it considers fetching a package.
struct HyperframesRender : NodeProjects {
    void SetUp() override {
        NodeProjects::SetUp();
        write_file(dir / "index.html", "<html></html>");
        fs::create_directories(dir / "node_modules/.bin");
        write_file(dir / "node_modules/.bin/hyperframes", std::string(kHyperframesTool));
        // Without the execute permission the script could not be started through its #! line.
        fs::permissions(dir / "node_modules/.bin/hyperframes", fs::perms::owner_all);
    }
};

TEST_F(HyperframesRender, RendersWithTheProjectsOwnToolAndAnswersTheNewestMp4) {
    auto answer = run_hyperframes_render(dir.path(), nullptr, 3, sink);
    ASSERT_TRUE(answer) << answer.error();
    // In this mode the script also writes older.mp4 and dates it two minutes back, so the answer
    // has to come from the modification time, and the upper-case extension has to be accepted.
    EXPECT_EQ(*answer, (dir / "renders/out.MP4").string());
    EXPECT_EQ(corvane::testing::lines_of(read_file(log / "args")), (std::vector<std::string>{"render"}));
    // The newlines on both sides tie the match to a complete line of the env output.
    EXPECT_NE(read_file(log / "env").find("\nCORVANE_PRO_VIDEO_EDIT=1\n"), std::string::npos);
    // The two frame lines are written as one line with a carriage return between them, so CR must
    // split lines too. The third one goes to standard error, which has to reach the sink as well.
    for (const char* line : {"frame 1/2", "frame 2/2", "encoding"}) EXPECT_TRUE(has_line(line)) << line;
}

TEST_F(HyperframesRender, FailuresOfTheProjectAndTheTool) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    // The rows run in order on the same project and keep what earlier ones changed. By the
    // index.html rows the tool is already gone, yet the error names the project, which shows that
    // the folder is checked before anything is started.
    const Case cases[] = {
        {"tool fails", [&] { env.set("FAKE_RENDER_MODE", "fail"); }, "hyperframes render exited with code 3"},
        {"no mp4 written", [&] { env.set("FAKE_RENDER_MODE", "none"); },
         "render finished but no mp4 was found in renders/"},
        // Without the project's own copy npx refuses rather than fetching one.
        {"no copy in the project", [&] { fs::remove_all(dir / "node_modules"); }, "hyperframes render exited with code 1"},
        {"index.html is a folder",
         [&] {
             fs::remove(dir / "index.html");
             fs::create_directory(dir / "index.html");
         },
         "not a hyperframes project (no index.html in this folder)"},
        {"no index.html", [&] { fs::remove_all(dir / "index.html"); },
         "not a hyperframes project (no index.html in this folder)"},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Clears the output of the previous row, so that only files written by this run could be
        // found.
        fs::remove_all(dir / "renders");
        auto answer = run_hyperframes_render(dir.path(), nullptr, 3, sink);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
    }
    // Makes the folder a valid project again; otherwise the missing index.html could be reported
    // instead of the missing npx.
    write_file(dir / "index.html", "<html></html>");
    auto no_npx = run_hyperframes_render(dir.path(), nullptr, 3, sink, fixture::tools_without({"npx"}));
    ASSERT_FALSE(no_npx);
    EXPECT_EQ(no_npx.error(), "Node.js / npx not found — install Node to render mp4.");
}

TEST_F(HyperframesRender, CancelAndTheTimeLimitEndTheRenderWithItsChildren) {
    // In this mode the script starts a sleep in the background, records that process's pid and
    // waits for it. The watched process is thus a descendant of npx, and ending only the process
    // that was launched directly would leave it running.
    env.set("FAKE_RENDER_MODE", "hang");
    // The wrapper is needed because an ASSERT inside a helper returns from the helper only;
    // without it the test would carry on after a failure.
    ASSERT_NO_FATAL_FAILURE(expect_cancel_ends_child(log, [&](const auto& flag) { return run_hyperframes_render(dir.path(), flag, 4, sink); }));

    ProjectRenderLimits limits;
    // The script sleeps for 300 seconds and there is no cancel flag this time, so only the limit
    // can end the run.
    limits.hyperframes = 1s;
    auto late = run_hyperframes_render(dir.path(), nullptr, 4, sink, system_tools(), limits);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "hyperframes render timed out after 1s");
}

// A Revideo project without dependencies: its "render" script is a small node program that
// does what FAKE_RENDER_MODE says.
constexpr std::string_view kRenderScript = R"(const fs = require("fs");
const path = require("path");
const mode = process.env.FAKE_RENDER_MODE;
const write = (name, bytes) => { fs.mkdirSync(path.dirname(name), { recursive: true }); fs.writeFileSync(name, bytes); };
if (mode === "ok") {
  write("out/video.mp4", "video bytes");
  console.log("progress 50%");
  console.log("Rendered video to out/video.mp4");
} else if (mode === "two") {
  write("out/first.mp4", "first");
  write("elsewhere/final.mp4", "final");
  console.log("Rendered video to out/first.mp4");
  console.log("  Rendered video to " + path.resolve("elsewhere/final.mp4") + "  \r");
} else if (mode === "fail") {
  // On standard output, as npm's own header lines are, so the order read is the order written.
  for (let i = 1; i <= 10; i++) console.log(`step ${i}`);
  console.log("   ");
  process.exit(2);
} else if (mode === "quiet") {
  process.exit(4);
} else if (mode === "none") {
  console.log("all done");
} else if (mode === "missing") {
  write("out/empty.mp4", "");
  console.log("Rendered video to out/empty.mp4");
} else if (mode === "badbytes") {
  process.stdout.write(Buffer.from([0x66, 0xff, 0xfe, 0x0a]));
  const chunk = "x".repeat(1023) + "\n";
  for (let i = 0; i < 400; i++) process.stdout.write(chunk);
  write("out/video.mp4", "video bytes");
  console.log("Rendered video to out/video.mp4");
} else if (mode === "hang") {
  fs.writeFileSync(path.join(process.env.FAKE_RENDER_LOG, "child"), String(process.pid));
  setInterval(() => {}, 1000);
}
)";

// Builds a project whose render script in package.json runs render.js with node. It lists no
// dependencies, so npm install succeeds offline. The file src/render.ts only has to exist for the
// project check and is not executed.
struct RevideoRender : NodeProjects {
    void SetUp() override {
        NodeProjects::SetUp();
        write_file(dir / "package.json",
                   R"({"name":"vtx-demo","version":"1.0.0","private":true,"scripts":{"render":"node render.js"}})");
        fs::create_directories(dir / "src");
        write_file(dir / "src/render.ts", "// rendered by render.js in these tests\n");
        write_file(dir / "render.js", std::string(kRenderScript));
    }
};

TEST_F(RevideoRender, InstallsOnlyWithoutNodeModulesThenRendersTheReportedFile) {
    auto first = run_revideo_render(dir.path(), nullptr, 8, sink);
    ASSERT_TRUE(first) << first.error();
    // The script reports the relative path out/video.mp4; the answer is that path resolved against
    // the project folder.
    EXPECT_EQ(*first, (dir / "out/video.mp4").string());
    const std::string install = "Installing dependencies (first render downloads Chromium — this takes a few minutes)…";
    EXPECT_TRUE(has_line(install));
    EXPECT_TRUE(has_line("Rendering…"));
    EXPECT_TRUE(has_line("progress 50%"));

    sink = std::make_shared<fixture::RecordingSink>();
    // Made by the test itself, because an install without dependencies need not leave this folder
    // behind. The call also accepts one that is already there.
    fs::create_directories(dir / "node_modules");
    auto second = run_revideo_render(dir.path(), nullptr, 8, sink);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(has_line(install));
    // Being the first line shows that nothing about installing was reported before it.
    EXPECT_EQ(sink->lines().front(), "Rendering…");
}

TEST_F(RevideoRender, TheOutputDecidesTheAnswer) {
    // Skips the install step, so the output and any error come from the render script alone.
    fs::create_directories(dir / "node_modules");
    struct Case {
        std::string mode;
        std::string answer;  // empty: the error below
        std::string error;
    };
    // In the first row both reported files exist and the later report wins, even as an absolute
    // path with spaces and a CR around it. The failure message keeps the last six lines that are
    // not blank, so of ten steps it shows 5 to 10. The missing row does write its file, but with
    // zero bytes, and that counts as not found.
    const Case cases[] = {
        {"two", (dir / "elsewhere/final.mp4").string(), ""},
        {"fail", "", "npm run render exited 2 — step 5 · step 6 · step 7 · step 8 · step 9 · step 10"},
        {"none", "", "render finished but reported no output path"},
        {"missing", "", "reported output not found: out/empty.mp4"},
        // A line that is not UTF-8 must not stop the reading: the script goes on writing far
        // more than a pipe holds.
        {"badbytes", (dir / "out/video.mp4").string(), ""},
    };
    // Videos from the first row stay on disk for the later ones, so the error for a run that
    // reports no path also shows that the folder is not searched for one.
    for (const auto& c : cases) {
        env.set("FAKE_RENDER_MODE", c.mode);
        ProjectRenderLimits limits;
        // Keeps a stalled run finite: the badbytes script writes 400 chunks of 1024 bytes, about
        // 400 KB, and would block on a full pipe if reading stopped.
        limits.revideo = 300s;
        auto answer = run_revideo_render(dir.path(), nullptr, 8, sink, system_tools(), limits);
        if (c.answer.empty()) {
            ASSERT_FALSE(answer) << c.mode;
            EXPECT_EQ(answer.error(), c.error);
        } else {
            ASSERT_TRUE(answer) << c.mode << ": " << answer.error();
            EXPECT_EQ(*answer, c.answer);
        }
    }
}

TEST_F(RevideoRender, RunNpmTailsAndItsEmptyOutput) {
    auto npm = system_tools().which("npm");
    ASSERT_TRUE(npm);
    env.set("FAKE_RENDER_MODE", "quiet");
    // A fixed point in time and not a duration, so both calls below draw on the same 300 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    // npm itself prints the script's header lines, so only a run with no output at all says so.
    auto quiet = run_npm(*npm, dir.path(), {"run", "--silent", "render"}, nullptr, 1, sink, deadline);
    ASSERT_FALSE(quiet);
    // The message repeats the npm arguments as given, joined by spaces, and puts a fixed text
    // where the tail of the output would be.
    EXPECT_EQ(quiet.error(), "npm run --silent render exited 4 — (no output)");
    env.set("FAKE_RENDER_MODE", "ok");
    auto output = run_npm(*npm, dir.path(), {"run", "render"}, nullptr, 1, sink, deadline);
    ASSERT_TRUE(output) << output.error();
    // The returned text keeps its line breaks and may start with npm's header lines, hence a
    // search and not a comparison.
    EXPECT_NE(output->find("progress 50%\nRendered video to out/video.mp4\n"), std::string::npos) << *output;
}

TEST_F(RevideoRender, NotAProjectAndNoNpm) {
    auto no_npm = run_revideo_render(dir.path(), nullptr, 8, sink, fixture::tools_without({"npm"}));
    ASSERT_FALSE(no_npm);
    EXPECT_EQ(no_npm.error(), "npm not found — install Node.js to render.");
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    // The first row shows that src/render.ts has to be a regular file: a folder of that name is
    // refused like a missing one.
    const Case cases[] = {
        {"render.ts is a folder",
         [&] {
             fs::remove(dir / "src/render.ts");
             fs::create_directory(dir / "src/render.ts");
         }},
        {"no src", [&] { fs::remove_all(dir / "src"); }},
        {"no package.json", [&] { fs::remove(dir / "package.json"); }},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto answer = run_revideo_render(dir.path(), nullptr, 8, sink);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), "not a Revideo project (need package.json + src/render.ts)") << c.name;
    }
    // Covers the run without npm too, as it used the same sink: a refused render must not announce
    // an install or a render.
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(RevideoRender, CancelAndTheSharedTimeLimit) {
    fs::create_directories(dir / "node_modules");
    // Here the node process records its own pid and a timer keeps it alive. It runs below npm, so
    // cancelling has to reach past the process that was launched.
    env.set("FAKE_RENDER_MODE", "hang");
    ASSERT_NO_FATAL_FAILURE(expect_cancel_ends_child(log, [&](const auto& flag) { return run_revideo_render(dir.path(), flag, 9, sink); }));

    ProjectRenderLimits limits;
    limits.revideo = 1s;
    auto late = run_revideo_render(dir.path(), nullptr, 9, sink, system_tools(), limits);
    ASSERT_FALSE(late);
    // Unlike the HyperFrames message this one names the npm step that was running and not the
    // length of the limit.
    EXPECT_EQ(late.error(), "npm run render timed out");
}

TEST_F(RevideoRender, CommandsTakeTheirArgumentsAndAnswerThePath) {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    // The calls below name this window as their caller, so it has to exist first.
    ASSERT_TRUE(shell.create_window({.label = "main", .focus = true}));
    commands::CommandTable table;
    register_render_commands(table);
    // Looks up the handler by its command name and gives it JSON arguments, so registration and
    // argument reading are tested along with the render.
    auto call = [&](const std::string& name, const json& args) {
        return table.find(name)->sync(commands::Args(name, args),
                                      commands::CallContext{"main", AppHandle{&shell, nullptr}});
    };
    fs::create_directories(dir / "node_modules");
    auto answer = call("revideo_render", {{"jobId", 12}, {"dir", dir.path().string()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->get<std::string>(), (dir / "out/video.mp4").string());
    bool rendering = false;
    // The log may hold other events, so one match is enough. The whole payload is compared: the
    // job id from the call has to come back with the line, and an additional field would break the
    // match.
    for (const auto& event : shell.event_log())
        rendering |= event.name == "video-edit:progress" && event.payload == json{{"jobId", 12}, {"line", "Rendering…"}};
    EXPECT_TRUE(rendering);

    // This command takes its folder inside req, while revideo_render takes it directly. The folder
    // is a Revideo project without index.html, so this error can only come after the arguments
    // were accepted.
    auto refused = call("hyperframes_render", {{"jobId", 13}, {"req", {{"dir", dir.path().string()}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a hyperframes project (no index.html in this folder)");
    // A missing nested field is reported against the outer argument req, with the field named at
    // the end.
    auto bad = call("hyperframes_render", {{"jobId", 13}, {"req", {{"folder", "x"}}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `req` for command `hyperframes_render`: missing field `dir`");
    // A number is refused and not turned into text, and the message states both the value and the
    // expected type.
    auto bad_dir = call("revideo_render", {{"jobId", 13}, {"dir", 5}});
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error(), "invalid args `dir` for command `revideo_render`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace corvane::video::project_render_test
