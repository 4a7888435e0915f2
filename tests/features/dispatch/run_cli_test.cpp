// The runner against the fake agent kit: a real child per test, with the kit's log telling what
// it was given.
#include "features/dispatch/dispatch.h"
#include "tests/features/dispatch/dispatch_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace corvane::dispatch {
namespace {

using testing_support::FakeAgents;
using testing_support::inputs;
using testing_support::RecordingSink;

// A zombie counts as gone: it has been killed, only its parent has not collected it yet.
bool process_alive(int pid) {
    std::string stat = corvane::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

bool gone_within(int pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_alive(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class RunCli : public ::testing::Test {
protected:
    FakeAgents kit;
    corvane::testing::TempDir work{"dispatch-cwd"};
};

TEST_F(RunCli, ClaudeStreamsItsAnswerAndSeesAPromptThatLooksLikeAnOption) {
    auto sink = std::make_shared<RecordingSink>();
    auto in = inputs(Cli::claude, "--version [fake:echo]", work.path());
    in.sink = sink;
    EXPECT_EQ(*run_cli(in), "--version [fake:echo]");
    json call = kit.last_call();
    EXPECT_EQ(call["prompt"], "--version [fake:echo]");
    EXPECT_EQ(call["env"]["CORVANE_PRO_CREATE_ACTIVE"], "1");
    EXPECT_EQ(call["env"]["CORVANE_DISPATCH_READONLY"], "1");
    EXPECT_EQ(call["cwd"], work.path().string());
    auto events = sink->taken();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second["dispatchId"], 42);
    EXPECT_EQ(events.back().second["tail"], "--version [fake:echo]");
}

TEST_F(RunCli, WriteRunsLeaveTheReadOnlyMarkerUnsetAndGeminiGetsItsKey) {
    auto in = inputs(Cli::gemini, "hello", work.path());
    in.write = true;
    in.gemini_key = "k-123";
    EXPECT_EQ(*run_cli(in), "fake gemini answer");
    json call = kit.last_call();
    EXPECT_TRUE(call["env"]["CORVANE_DISPATCH_READONLY"].is_null());
    EXPECT_EQ(call["env"]["GEMINI_API_KEY"], "k-123");
    in.gemini_key = "";
    in.write = false;
    ASSERT_TRUE(run_cli(in));
    EXPECT_TRUE(kit.last_call()["env"]["GEMINI_API_KEY"].is_null());
    EXPECT_EQ(kit.last_call()["env"]["CORVANE_DISPATCH_READONLY"], "1");
}

TEST_F(RunCli, BlankWorkFolderMeansTheDefaultOneAndAPaddedPathFailsToLaunch) {
    corvane::testing::TempHome home;
    auto in = inputs(Cli::codex, "hi", "   ");
    in.cwd = "   ";
    EXPECT_EQ(*run_cli(in), "fake codex answer");
    EXPECT_EQ(kit.last_call()["cwd"], (home.path() / ".corvane/assistant-work").string());
    in.cwd = " " + work.path().string() + " ";
    auto failed = run_cli(in);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to launch codex: No such file or directory");
}

TEST_F(RunCli, FailuresReportTheirOwnTexts) {
    struct Case {
        Cli cli;
        std::string mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Cli::claude, "fail", "claude exited 3 — boom: something broke"},
        {Cli::codex, "fail", "codex exited 3 — boom: something broke"},
        {Cli::claude, "failquiet", "claude exited 3 — Not logged in"},
        {Cli::gemini, "failquiet", "gemini exited 3"},
        {Cli::gemini, "signal", "gemini exited -1"},
        {Cli::claude, "empty", "claude returned an empty response"},
        {Cli::gemini, "empty", "gemini returned an empty response"},
    };
    for (const auto& c : cases) {
        auto result = run_cli(inputs(c.cli, "[fake:" + c.mode + "]", work.path()));
        ASSERT_FALSE(result) << c.mode;
        EXPECT_EQ(result.error(), c.error) << c.mode;
    }
    auto missing = run_cli(inputs(Cli::codex, "[fake:nofile]", work.path()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "codex produced no output file: No such file or directory");
}

TEST_F(RunCli, SilenceEndsTheRunWithItsLimitInTheText) {
    auto in = inputs(Cli::claude, "[fake:silence]", work.path());
    in.silence_secs = 2;
    EXPECT_EQ(run_cli(in).error(), "claude went quiet for 2s");
    in.silence_secs = 0;
    EXPECT_EQ(run_cli(in).error(), "claude went quiet for 0s");
}

TEST_F(RunCli, EndingARunKillsTheAgentsWholeProcessGroup) {
    auto in = inputs(Cli::claude, "[fake:silence]", work.path());
    auto run = std::async(std::launch::async, [in] { return run_cli(in); });
    int grandchild = 0;
    for (int i = 0; i < 1200 && grandchild == 0; ++i) {
        for (auto& record : kit.log())
            if (record.contains("grandchild")) grandchild = record["grandchild"];
        if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(grandchild, 0);
    in.cancel->store(true);
    EXPECT_EQ(run.get().error(), "cancelled");
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(30)));
}

// A shell script stands in here: it starts in milliseconds even on a busy machine, so the
// watchdog's window is spent on the heartbeats alone.
TEST_F(RunCli, OutputOnStandardErrorKeepsTheWatchdogAway) {
    auto bin = kit.dir / "sh-agents";
    corvane::testing::write_file(bin / "gemini",
                                 "#!/bin/sh\ni=0\nwhile [ $i -lt 20 ]; do echo beat >&2; sleep 0.2; i=$((i+1)); done\n"
                                 "echo done after heartbeats\n");
    ::chmod((bin / "gemini").c_str(), 0755);
    kit.env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto in = inputs(Cli::gemini, "x", work.path());
    in.silence_secs = 2;
    EXPECT_EQ(*run_cli(in), "done after heartbeats");
}

TEST_F(RunCli, ABackgroundChildHoldingStdoutDoesNotHoldTheRun) {
    // The child sleeps far longer than the test's own time-out: a run that waited for it would
    // never answer.
    EXPECT_EQ(*run_cli(inputs(Cli::gemini, "[fake:grandchild]", work.path())), "answered before the child ended");
    for (auto& record : kit.log())
        if (record.contains("grandchild")) ::kill(record["grandchild"].get<int>(), SIGKILL);
}

TEST_F(RunCli, CancelEndsTheRun) {
    kit.env.set("FAKE_AGENT_SECONDS", "60");
    auto in = inputs(Cli::claude, "[fake:heartbeat]", work.path());
    std::thread canceller([flag = in.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
    });
    EXPECT_EQ(run_cli(in).error(), "cancelled");
    canceller.join();
}

TEST_F(RunCli, APromptTooLongForOneArgumentArrivesWholeOnStandardInput) {
    std::string prompt = "[fake:answer]" + std::string(200000 - 13, 'p');
    for (Cli cli : {Cli::claude, Cli::codex, Cli::gemini}) {
        ASSERT_TRUE(run_cli(inputs(cli, prompt, work.path()))) << cli_name(cli);
        json call = kit.last_call();
        EXPECT_EQ(call["promptLen"], 200000) << cli_name(cli);
        EXPECT_EQ(call["fromStdin"], true);
    }
}

TEST_F(RunCli, DispatchEntryRejectsAnUnknownCliBeforeRegistering) {
    RawDispatchRequest request{"claude2", "hi", work.path().string()};
    auto result = dispatch_raw_with_sink(request, 4242, std::nullopt, std::nullopt, std::make_shared<NoopSink>());
    EXPECT_EQ(result.error(), "unknown cli: claude2");
    EXPECT_TRUE(kit.log().empty());
}

TEST_F(RunCli, GeminiRawOutputOf512BytesReportsProgressOnce) {
    for (int size : {511, 512}) {
        auto sink = std::make_shared<RecordingSink>();
        auto in = inputs(Cli::gemini, "[fake:raw" + std::to_string(size) + "]", work.path());
        in.sink = sink;
        EXPECT_EQ(run_cli(in)->size(), static_cast<size_t>(size));
        auto events = sink->taken();
        ASSERT_EQ(events.size(), size == 512 ? 1u : 0u);
        if (size == 512) {
            EXPECT_EQ(events[0].second["bytes"], 512);
        }
    }
}

}  // namespace
}  // namespace corvane::dispatch
