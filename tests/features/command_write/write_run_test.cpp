#include "tests/features/command_write/fixture.h"

#include <fstream>

namespace corvane::command_write::testing {
namespace {

// A fake agent CLI on PATH: a shell script that runs the prompt as shell code in the workspace
// (so each test says what the "agent" does) and records each call.
class CommandWriteRun : public GitFixture {
protected:
    void SetUp() override {
        fs::path bin = root_ / "bin";
        write_file(bin / "fake-agent", "#!/bin/sh\necho call >> \"" + (root_ / "calls").string() +
                                           "\"\neval \"$1\"\necho \"agent done\"\n");
        fs::permissions(bin / "fake-agent", fs::perms::owner_all);
        path_env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));

        agent_.run = [this](const AgentCall& call) -> Result<std::string> {
            last_call_ = call;
            ProcessOptions options;
            options.argv = {"fake-agent", call.request["prompt"].get<std::string>()};
            options.cwd = call.request["cwd"].get<std::string>();
            options.timeout = std::chrono::seconds(call.timeout_secs.value_or(30));
            auto run = TRY(run_process(options));
            if (!run.success()) return fail("agent failed: {}", run.err);
            return run.out;
        };
        agent_.gemini_api_key = [] { return std::optional<std::string>("gem-key"); };
    }

    json request(const fs::path& cwd, const std::string& prompt, const std::string& cli = "claude") {
        return {{"cli", cli}, {"prompt", prompt}, {"cwd", cwd.string()}, {"effort", nullptr}, {"model", nullptr}, {"write", true}};
    }

    Result<WriteResult> run(const fs::path& cwd, const std::string& prompt, const std::string& cli = "claude") {
        return run_write_core(std::optional<uint64_t>(30), request(cwd, prompt, cli), nullptr, 7, agent_);
    }

    size_t agent_calls() {
        std::string text = read_file(root_ / "calls");
        return std::count(text.begin(), text.end(), '\n');
    }

    ScopedEnv path_env_;
    AgentDispatch agent_;
    AgentCall last_call_;
};

TEST_F(CommandWriteRun, RefusesFoldersWithoutGitUntilSetUp) {
    fs::path plain = root_ / "plain";
    write_file(plain / "notes.md", "hello\n");
    auto norepo = run(plain, "echo x >> notes.md");
    ASSERT_FALSE(norepo);
    EXPECT_EQ(norepo.error(), "NEEDS_GIT|norepo");

    run_git(plain, {"init", "-q"});
    auto nocommit = run(plain, "echo x >> notes.md");
    ASSERT_FALSE(nocommit);
    EXPECT_EQ(nocommit.error(), "NEEDS_GIT|nocommit");
    EXPECT_EQ(agent_calls(), 0u) << "the agent never starts without a commit";
    EXPECT_FALSE(exists_itself(plain / ".corvane"));

    fs::path fresh = root_ / "fresh";
    write_file(fresh / "notes.md", "hello\n");
    ASSERT_TRUE(call("git_init_workspace", {{"cwd", fresh.string()}}));
    EXPECT_EQ(read_file(fresh / ".gitignore"), std::string(default_gitignore));
    EXPECT_EQ(read_file(fresh / ".gitignore").size(), 257u);
    EXPECT_EQ(run_git(fresh, {"log", "--format=%s"}), "Initial commit\n");
    EXPECT_EQ(run_git(fresh, {"ls-tree", "--name-only", "HEAD"}), ".gitignore\nnotes.md\n");

    auto ran = run(fresh, "echo more >> notes.md");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->changed);

    // In a repository with a commit only a missing ignore file is added, not committed.
    make_repo(root_ / "has", {{"x.txt", "x\n"}});
    ASSERT_TRUE(git_init_workspace_blocking(root_ / "has"));
    EXPECT_EQ(run_git(root_ / "has", {"log", "--format=%s"}), "first\n");
    EXPECT_EQ(run_git(root_ / "has", {"status", "--porcelain"}), "?? .gitignore\n");
    write_file(root_ / "has/.gitignore", "mine\n");
    ASSERT_TRUE(git_init_workspace_blocking(root_ / "has"));
    EXPECT_EQ(read_file(root_ / "has/.gitignore"), "mine\n");
}

TEST_F(CommandWriteRun, EditingRunAnswersItsDiffAndAppendsOneAuditLine) {
    fs::path ws = root_ / "ws";
    make_repo(ws, {{"notes.md", "hello\n"}});
    auto ran = run(ws, "echo 'new line' >> notes.md");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->result, "agent done\n");
    EXPECT_TRUE(ran->changed);
    EXPECT_TRUE(ran->can_undo);
    EXPECT_FALSE(ran->can_redo);
    EXPECT_EQ(ran->oversized, 0u);
    EXPECT_NE(ran->diff.find("+++ b/notes.md"), std::string::npos) << ran->diff;
    EXPECT_NE(ran->diff.find("+new line"), std::string::npos) << ran->diff;

    std::string audit = read_file(ws / ".corvane/audit-log.jsonl");
    ASSERT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1);
    EXPECT_EQ(json::parse(audit)["diff_len"].get<size_t>(), ran->diff.size());
    EXPECT_EQ(last_call_.dispatch_id, 7u);
    EXPECT_EQ(last_call_.timeout_secs, std::optional<uint64_t>(30));
    EXPECT_EQ(last_call_.request, request(ws, "echo 'new line' >> notes.md")) << "the request is handed on whole";

    // The run is undoable like any checkpoint.
    ASSERT_TRUE(do_undo(app(), ws));
    EXPECT_EQ(read_file(ws / "notes.md"), "hello\n");
}

TEST_F(CommandWriteRun, RunsThatChangeNothingOrOnlyMetadataReportNoChange) {
    fs::path ws = root_ / "ws";
    make_repo(ws, {{"notes.md", "hello\n"}});
    for (const char* prompt : {"true", "mkdir -p .corvane && echo x > .corvane/scratch"}) {
        auto ran = run(ws, prompt);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_FALSE(ran->changed) << prompt;
        EXPECT_EQ(ran->diff, "") << prompt;
        EXPECT_FALSE(ran->can_undo) << prompt;
        EXPECT_EQ(load_state(ws).commits.size(), 1u) << prompt;
    }
    EXPECT_FALSE(exists_itself(ws / ".corvane/audit-log.jsonl"));
}

TEST_F(CommandWriteRun, AgentFailureEndsTheRunWithoutAfterCheckpoint) {
    fs::path ws = root_ / "ws";
    make_repo(ws, {{"notes.md", "hello\n"}});
    auto ran = run(ws, "echo half >> notes.md; echo broke >&2; exit 3");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "agent failed: broke\n");
    EXPECT_EQ(load_state(ws).commits.size(), 1u) << "only the baseline";
    EXPECT_FALSE(exists_itself(ws / ".corvane/audit-log.jsonl"));
    EXPECT_EQ(read_file(ws / "notes.md"), "hello\nhalf\n") << "the agent's changes stay";
}

TEST_F(CommandWriteRun, GeminiKeyGoesOnlyToGemini) {
    fs::path ws = root_ / "ws";
    make_repo(ws, {{"notes.md", "hello\n"}});
    struct Case {
        const char* cli;
        bool key;
    };
    const Case cases[] = {{" Gemini ", true}, {"GEMINI", true}, {"gemini", true}, {"claude", false}, {"gemini-x", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(run(ws, "true", c.cli));
        EXPECT_EQ(last_call_.gemini_api_key.has_value(), c.key) << c.cli;
    }
}

TEST_F(CommandWriteRun, LongDiffsAreCutAtCharacters) {
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"\xC3\xA9\xC3\xA9x", 1, "\xC3\xA9"},
        {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_chars(c.text, c.limit), c.expected) << c.text;

    fs::path ws = root_ / "ws";
    make_repo(ws, {{"notes.md", "hello\n"}});
    // 30,000 two-byte characters: far more than the limit in bytes and in characters.
    std::string big;
    for (int i = 0; i < 30000; ++i) big += "\xC3\xA9";
    write_file(root_ / "big.txt", big + "\n" + big + "\n");
    auto ran = run(ws, "cp '" + (root_ / "big.txt").string() + "' big.txt");
    ASSERT_TRUE(ran) << ran.error();
    size_t chars = 0;
    for (unsigned char ch : ran->diff) chars += (ch & 0xC0) != 0x80;
    EXPECT_EQ(chars, max_diff_chars);
    EXPECT_EQ(ran->diff.back(), '\xA9') << "no character is split";
    std::string audit = read_file(ws / ".corvane/audit-log.jsonl");
    EXPECT_EQ(json::parse(audit)["diff_len"].get<size_t>(), ran->diff.size());
}

TEST_F(CommandWriteRun, DispatchCommandChecksGitThenNeedsAnAgentRunner) {
    // Without a runner installed, a folder that is not ready for git still gets the git answers
    // first: the page offers to set git up from them, and the runner may arrive later.
    fs::path plain = root_ / "plain";
    write_file(plain / "notes.md", "hello\n");
    json plain_args = {{"dispatchId", 1}, {"req", request(plain, "echo x >> notes.md")}, {"timeoutSecs", 30}};
    EXPECT_EQ(error_of(call("dispatch_raw_write", plain_args)), "NEEDS_GIT|norepo");
    run_git(plain, {"init", "-q"});
    EXPECT_EQ(error_of(call("dispatch_raw_write", plain_args)), "NEEDS_GIT|nocommit");

    fs::path ws = root_ / "ws";
    make_repo(ws, {{"notes.md", "hello\n"}});
    json args = {{"dispatchId", 1}, {"req", request(ws, "echo x >> notes.md")}, {"timeoutSecs", 30}};
    EXPECT_EQ(error_of(call("dispatch_raw_write", args)), "no agent runner is configured for AI write runs");
    manage_state(states_);
    EXPECT_EQ(error_of(call("dispatch_raw_write", args)), "no agent runner is configured for AI write runs");
    EXPECT_EQ(agent_calls(), 0u);
    EXPECT_EQ(read_file(ws / "notes.md"), "hello\n");

    states_.find<AgentDispatchSlot>()->set(agent_);
    auto answer = call_text("dispatch_raw_write", args);
    ASSERT_TRUE(answer) << answer.error();
    auto parsed = ordered_json::parse(*answer);
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "diff", "changed", "can_undo", "can_redo", "oversized"}));
    EXPECT_EQ(parsed["changed"], true);

    struct Case {
        json args;
        const char* error;
    };
    const Case cases[] = {
        {{{"req", request(ws, "true")}}, "command dispatch_raw_write missing required key dispatchId"},
        {{{"dispatchId", 1}}, "command dispatch_raw_write missing required key req"},
        {{{"dispatchId", 1}, {"req", {{"cli", "claude"}, {"prompt", "p"}}}},
         "invalid args `req` for command `dispatch_raw_write`: missing field `cwd`"},
        {{{"dispatchId", 1}, {"req", request(ws, "true")}, {"timeoutSecs", "x"}},
         "invalid args `timeoutSecs` for command `dispatch_raw_write`: invalid type: string \"x\", expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(call("dispatch_raw_write", c.args)), c.error) << c.args.dump();
}

}  // namespace
}  // namespace corvane::command_write::testing
