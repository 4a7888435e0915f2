#include "core/process.h"

#include "core/fs_write.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

ProcessOutput run_ok(ProcessOptions options) {
    if (options.timeout.count() == 0) options.timeout = 60s;  // a hang fails instead of stalling
    auto result = run_process(options);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : ProcessOutput{};
}

// The child's state letter from /proc, or 0 once it is gone (reaped).
// Read with plain read(2): a child reaped between the open and the read makes
// the read fail with ESRCH, which a stream would turn into an exception.
char process_state(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 0;
    std::string text(buf, static_cast<size_t>(n));
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// True while the process exists and has not yet died; a killed orphan may linger as a zombie
// until whoever inherited it reaps it, and that counts as gone.
bool process_running(pid_t pid) {
    char state = process_state(pid);
    return state != 0 && state != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (process_running(pid)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

pid_t read_pid_file(const fs::path& file) {
    auto text = read_file_bytes(file);
    return text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
}

TEST(RunProcess, ReportsExitAndCapturesBothStreams) {
    struct Case {
        std::vector<std::string> argv;
        int exit_code, term_signal;
        std::string out, err;
        bool success;
    };
    const Case cases[] = {
        {{"true"}, 0, 0, "", "", true},
        {{"sh", "-c", "printf out; printf err >&2; exit 3"}, 3, 0, "out", "err", false},
        {{"sh", "-c", "printf 'a\\0b'"}, 0, 0, "a\0b"s, "", true},
        {{"sh", "-c", "echo partial; kill -TERM $$"}, -1, SIGTERM, "partial\n", "", false},
    };
    for (const auto& c : cases) {
        ProcessOutput r = run_ok({.argv = c.argv});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
        EXPECT_EQ(r.term_signal, c.term_signal) << c.argv.back();
        EXPECT_EQ(r.out, c.out) << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
        EXPECT_EQ(r.success(), c.success) << c.argv.back();
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.output_truncated);
    }
}

TEST(RunProcess, PassesStdinThrough) {
    struct Case {
        std::optional<std::string> stdin_data;
        std::string expected;
    };
    const Case cases[] = {
        {"hello\0world\n"s, "hello\0world\n"s},
        {"", ""},
        {std::nullopt, ""},  // /dev/null: cat sees end of input at once
    };
    for (const auto& c : cases) {
        ProcessOutput r = run_ok({.argv = {"cat"}, .stdin_data = c.stdin_data});
        EXPECT_EQ(r.out, c.expected);
        EXPECT_TRUE(r.success());
    }
}

TEST(RunProcess, MovesMegabytesThroughAllThreePipesAtOnce) {
    // The child fills stderr before it reads any stdin, then echoes stdin, then fills stderr
    // again: a runner that handles the streams one after another deadlocks here.
    std::string input;
    for (int i = 0; i < 4'000'000; ++i) input += char('A' + i % 26);
    ProcessOutput r = run_ok({
        .argv = {"sh", "-c",
                 "head -c 3000000 /dev/zero >&2; cat; head -c 3000000 /dev/zero >&2"},
        .stdin_data = input,
    });
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(r.out == input);
    EXPECT_EQ(r.err, std::string(6'000'000, '\0'));
}

TEST(RunProcess, CapsEachStreamAndKeepsDraining) {
    ProcessOutput r = run_ok({
        .argv = {"sh", "-c", "head -c 200000 /dev/zero; head -c 10 /dev/zero >&2"},
        .max_output = 1000,
    });
    // The child must still finish normally: the excess is read and dropped, not left blocking.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_EQ(r.err.size(), 10u);
    EXPECT_TRUE(r.output_truncated);
}

TEST(RunProcess, SurvivesAChildThatStopsReadingStdin) {
    // Writing into a pipe nobody reads raises SIGPIPE; this test process must not die of it.
    // The write only fails when the reader leaves while the pipe has room, a narrow window,
    // so try often with a child that takes one pipe-full and leaves.
    std::string input(1 << 20, 'x');
    for (int round = 0; round < 50; ++round) {
        ProcessOutput r = run_ok({.argv = {"dd", "bs=65536", "count=1", "of=/dev/null", "status=none"},
                                  .stdin_data = input});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    ProcessOutput r = run_ok({.argv = {"head", "-c", "3"}, .stdin_data = input});
    EXPECT_EQ(r.out, "xxx");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, AppliesEnvironmentOverridesAndRemovals) {
    ScopedEnv env;
    env.set("CORVANE_TEST_KEPT", "kept");
    env.set("CORVANE_TEST_DROPPED", "dropped");
    ProcessOutput r = run_ok({
        .argv = {"sh", "-c",
                 "printf '%s|%s|%s|%s' \"$CORVANE_TEST_KEPT\" \"${CORVANE_TEST_DROPPED-unset}\" "
                 "\"$CORVANE_TEST_NEW\" \"$CORVANE_TEST_TWICE\""},
        .env = {{"CORVANE_TEST_DROPPED", std::nullopt},
                {"CORVANE_TEST_NEW", "new value"},
                {"CORVANE_TEST_TWICE", "first"},
                {"CORVANE_TEST_TWICE", "second"}},
    });
    EXPECT_EQ(r.out, "kept|unset|new value|second");
}

TEST(RunProcess, LooksProgramsUpOnTheOverriddenPath) {
    TempDir bin;
    fs::path probe = bin.path() / "corvane-test-probe";
    ASSERT_TRUE(write_file_atomic(probe, "#!/bin/sh\necho \"probe $1\"\n", 0755));
    ProcessOptions options{.argv = {"corvane-test-probe", "ran"}};

    auto without = run_process(options);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), "spawn corvane-test-probe: No such file or directory");

    options.env = {{"PATH", "/nonexistent:" + bin.path().string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(run_ok(options).out, "probe ran\n");
}

TEST(RunProcess, RunsInTheGivenDirectory) {
    TempDir dir;
    ProcessOutput r = run_ok({.argv = {"pwd"}, .cwd = dir.path()});
    EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, ReportsProgramsThatCannotStart) {
    TempDir dir;
    fs::path not_executable = dir.path() / "data.txt";
    ASSERT_TRUE(write_file_atomic(not_executable, "#!/bin/sh\n", 0644));
    struct Case {
        ProcessOptions options;
        std::string error;
    };
    const Case cases[] = {
        {{.argv = {}}, "spawn: empty argument list"},
        {{.argv = {"corvane-no-such-program"}}, "spawn corvane-no-such-program: No such file or directory"},
        {{.argv = {"/nonexistent/tool"}}, "spawn /nonexistent/tool: No such file or directory"},
        {{.argv = {""}}, "spawn : No such file or directory"},
        {{.argv = {not_executable.string()}}, "spawn " + not_executable.string() + ": Permission denied"},
        {{.argv = {"true"}, .cwd = dir.path() / "missing"}, "spawn true: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = run_process(c.options);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(RunProcess, PassesArgumentsLiterally) {
    TempDir dir;
    const std::vector<std::string> tricky = {"$(touch injected)", "a; touch injected2", "*",
                                             "`touch injected3`", "x > injected4", "'\"", ""};
    std::vector<std::string> argv = {"printf", "%s|"};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    ProcessOutput r = run_ok({.argv = argv, .cwd = dir.path()});
    std::string expected;
    for (const auto& arg : tricky) expected += arg + "|";
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RunProcess, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    fs::path pid_file = dir.path() / "pid";
    auto started = Clock::now();
    auto r = run_process({
        .argv = {"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string()},
        .timeout = 500ms,
    });
    auto elapsed = Clock::now() - started;
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->term_signal, SIGKILL);
    EXPECT_LT(elapsed, 5s);

    pid_t grandchild = read_pid_file(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(grandchild, 2s)) << "background sleep survived the time-out";
}

TEST(RunProcess, TimeOutStillAppliesAfterTheStreamsClose) {
    auto started = Clock::now();
    auto r = run_process({.argv = {"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, .timeout = 300ms});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_LT(Clock::now() - started, 5s);
}

TEST(RunProcess, OnlyTheStandardDescriptorsReachTheChild) {
    // A descriptor opened elsewhere in the process without O_CLOEXEC.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(dup2(leaked, 100), 100);
    close(leaked);
    ProcessOutput r = run_ok({.argv = {"sh", "-c",
                                       "for fd in 0 1 2 100; do "
                                       "if [ -e /proc/$$/fd/$fd ]; then printf '%s ' $fd; fi; done"},
                              .stdin_data = ""});
    close(100);
    EXPECT_EQ(r.out, "0 1 2 ");
}

TEST(RunProcess, ChildStartsWithDefaultSignalState) {
    // An ignored SIGPIPE or a blocked mask in this process would otherwise carry over.
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_action);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    ProcessOutput r = run_ok({.argv = {"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"}});

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_action, nullptr);

    std::istringstream lines(r.out);
    std::string name, mask;
    int seen = 0;
    while (lines >> name >> mask) {
        unsigned long long bits = std::stoull(mask, nullptr, 16);
        if (name == "SigBlk:") {
            EXPECT_EQ(bits, 0u) << mask;
        } else if (name == "SigIgn:") {
            EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << mask;
        }
        ++seen;
    }
    EXPECT_EQ(seen, 2) << r.out;
}

TEST(ChildProcess, PipesTheRequestedStreams) {
    auto child = ChildProcess::spawn({.argv = {"cat"}}, true, true, false);
    ASSERT_TRUE(child) << child.error();
    EXPECT_GE(child->stdin_fd(), 0);
    EXPECT_GE(child->stdout_fd(), 0);
    EXPECT_EQ(child->stderr_fd(), -1);

    ASSERT_EQ(write(child->stdin_fd(), "ping\n", 5), 5);
    child->close_stdin();
    EXPECT_EQ(child->stdin_fd(), -1);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    EXPECT_EQ(out, "ping\n");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->try_wait(), 0);
}

TEST(ChildProcess, ReportsStatusOnceEnded) {
    auto child = ChildProcess::spawn({.argv = {"sleep", "30"}}, false, false, false);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->stdin_fd(), -1);
    EXPECT_EQ(child->try_wait(), std::nullopt);

    ChildProcess moved = std::move(*child);
    EXPECT_EQ(child->pid(), -1);
    EXPECT_GT(moved.pid(), 0);
    EXPECT_EQ(getpgid(moved.pid()), moved.pid()) << "child is not leading its own group";

    moved.kill_group(SIGTERM);
    EXPECT_EQ(moved.wait(), 128 + SIGTERM);
    EXPECT_EQ(moved.try_wait(), 128 + SIGTERM);

    auto exited = ChildProcess::spawn({.argv = {"sh", "-c", "exit 7"}}, false, false, false);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->wait(), 7);

    auto missing = ChildProcess::spawn({.argv = {"corvane-no-such-program"}}, true, true, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "spawn corvane-no-such-program: No such file or directory");
}

TEST(ChildProcess, DroppingItKillsItsGroup) {
    pid_t leader = 0, grandchild = 0;
    Clock::time_point dropped;
    {
        auto child = ChildProcess::spawn({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}}, false,
                                         true, false);
        ASSERT_TRUE(child) << child.error();
        leader = child->pid();
        std::string line;
        char c;
        while (read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
        grandchild = static_cast<pid_t>(std::atoi(line.c_str()));
        ASSERT_GT(grandchild, 0) << line;
        ASSERT_TRUE(process_running(grandchild));
        dropped = Clock::now();
    }
    // Reaping the leader must not wait for the shell's own `wait` to end.
    EXPECT_LT(Clock::now() - dropped, 5s);
    EXPECT_FALSE(process_running(leader));
    EXPECT_TRUE(gone_within(grandchild, 2s)) << "background sleep outlived its guard";
}

// A child whose group ends with us answers as the program would: the same streams, the same
// start failure, the same way of ending.
TEST(ChildProcess, AKeptGroupAnswersAsItsProgram) {
    auto exited = ChildProcess::spawn({.argv = {"sh", "-c", "echo out; echo err >&2; exit 7"}, .ends_with_us = true},
                                      false, true, true);
    ASSERT_TRUE(exited) << exited.error();
    EXPECT_EQ(getpgid(exited->pid()), exited->pid());
    std::string out, err;
    char c;
    while (read(exited->stdout_fd(), &c, 1) == 1) out += c;
    while (read(exited->stderr_fd(), &c, 1) == 1) err += c;
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");
    EXPECT_EQ(exited->wait(), 7);

    auto stopped = ChildProcess::spawn({.argv = {"sleep", "300"}, .ends_with_us = true}, false, false, false);
    ASSERT_TRUE(stopped) << stopped.error();
    stopped->kill_group(SIGTERM);
    EXPECT_EQ(stopped->wait(), 128 + SIGTERM);
    EXPECT_TRUE(stopped->signaled());

    auto missing = ChildProcess::spawn({.argv = {"corvane-no-such-program"}, .ends_with_us = true}, true, true, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "spawn corvane-no-such-program: No such file or directory");
}

// However the process that started them ends (here SIGKILL, which nothing can catch), the
// program and what it started go with it.
TEST(ChildProcess, AKeptGroupEndsWhenItsStarterIsKilled) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::close(report[0]);
        auto child = ChildProcess::spawn({.argv = {"sh", "-c", "sleep 300 & echo $$ $!; wait"}, .ends_with_us = true},
                                         false, true, false);
        if (!child) ::_exit(2);
        std::string line = std::to_string(child->pid()) + " ";
        char c;
        while (read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
        line += '\n';
        if (::write(report[1], line.data(), line.size()) < 0) ::_exit(3);
        for (;;) ::pause();
    }
    ::close(report[1]);
    std::string line;
    char c;
    while (read(report[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(report[0]);
    std::istringstream pids(line);
    pid_t keeper = 0, program = 0, background = 0;
    pids >> keeper >> program >> background;
    ASSERT_GT(background, 0) << line;
    ASSERT_TRUE(process_running(program));
    ASSERT_TRUE(process_running(background));

    ::kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(gone_within(program, 60s)) << "the program outlived the process that started it";
    EXPECT_TRUE(gone_within(background, 60s)) << "what the program started outlived it";
    EXPECT_TRUE(gone_within(keeper, 60s));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(ExitStatusText, NamesHowTheChildEnded) {
    struct Case {
        int exit_code;
        int term_signal;
        std::string_view text;
    };
    const Case cases[] = {
            {0, 0, "exit status: 0"},
            {3, 0, "exit status: 3"},
            {-1, 9, "signal: 9 (SIGKILL)"},
            {-1, 15, "signal: 15 (SIGTERM)"},
            {-1, 200, "signal: 200"},  // no such signal: no name is made up
    };
    for (const Case& c : cases) {
        ProcessOutput out;
        out.exit_code = c.exit_code;
        out.term_signal = c.term_signal;
        EXPECT_EQ(exit_status_text(out), c.text);
    }
}

TEST(ExitStatusText, ReadsARealSignalledChild) {
    auto run = run_process({.argv = {"sh", "-c", "kill -TERM $$"}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(exit_status_text(*run), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;

TEST(SpawnDetached, StartsTheProgramInItsOwnSessionAndReapsIt) {
    TempDir dir;
    auto marker = dir.path() / "started";
    auto started = spawn_detached({"sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) > \"$1\"", "sh", marker.string()});
    ASSERT_TRUE(started) << started.error();
    std::string line;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        std::ifstream in(marker);
        if (std::getline(in, line) && !line.empty()) break;
        std::this_thread::sleep_for(10ms);
    }
    std::istringstream fields(line);
    pid_t pid = 0, session = 0;
    ASSERT_TRUE(fields >> pid >> session) << line;
    EXPECT_EQ(session, pid) << "the child leads a session of its own";
    EXPECT_NE(session, ::getsid(0));
    // Once it has ended nothing of it stays behind, not even a zombie.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         process_state(pid) != 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(process_state(pid), 0) << "child " << pid << " was not reaped";
}

TEST(SpawnDetached, RefusesWhatCannotBeStarted) {
    struct Case {
        std::vector<std::string> argv;
        std::string_view error;
    };
    const Case cases[] = {
            {{}, "Invalid argument"},
            {{"echo", std::string("a\0b", 3)}, "Invalid argument"},
            {{"corvane-no-such-program-here"}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        auto started = spawn_detached(c.argv);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
    }
}

}  // namespace
}  // namespace corvane
