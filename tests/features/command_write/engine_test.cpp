#include "tests/features/command_write/fixture.h"

namespace corvane::command_write::testing {
namespace {

class CommandWriteEngine : public GitFixture {
protected:
    void SetUp() override { make_repo(ws(), {{"a.txt", "one\n"}, {"keep.txt", "keep\n"}, {"old.txt", "old\n"}}); }
    fs::path ws() const { return root_ / "repo"; }
    std::string status_text() { return *call_text("command_write_history_status", {{"cwd", ws().string()}}); }
};

TEST_F(CommandWriteEngine, BaselineIsPrivateAndLeavesTheUsersRepositoryAlone) {
    write_file(ws() / "a.txt", "staged\n");
    run_git(ws(), {"add", "a.txt"});
    write_file(ws() / "a.txt", "unstaged\n");
    std::string index_before = read_file(ws() / ".git/index");
    std::string head_before = run_git(ws(), {"rev-parse", "HEAD"});
    std::string refs_before = run_git(ws(), {"for-each-ref", "refs/heads", "refs/tags"});
    write_file(ws() / ".corvane/memo.json", "{}");

    auto first = checkpoint(ws());
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->has_value()) << "the baseline answers no id";
    State state = load_state(ws());
    ASSERT_EQ(state.commits.size(), 1u);
    EXPECT_EQ(state.head, 0u);
    std::string file_before = read_file(state_path(ws()));
    EXPECT_EQ(file_before, R"({"commits":[")" + state.commits[0] + R"("],"head":0})");

    auto second = checkpoint(ws());
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(read_file(state_path(ws())), file_before);

    const std::string& id = state.commits[0];
    EXPECT_EQ(trimmed(run_git(ws(), {"rev-parse", std::string(keep_ref)})), id);
    EXPECT_EQ(run_git(ws(), {"log", "-1", "--format=%an <%ae>|%cn|%s", id}),
              "Corvane <" + std::string(checkpoint_author_email) + ">|Corvane|corvane checkpoint\n");
    EXPECT_EQ(run_git(ws(), {"show", id + ":a.txt"}), "unstaged\n") << "the tree is the working tree, not the index";
    EXPECT_EQ(run_git(ws(), {"ls-tree", "--name-only", id}), "a.txt\nkeep.txt\nold.txt\n") << ".corvane stays out";

    EXPECT_EQ(read_file(ws() / ".git/index"), index_before);
    EXPECT_EQ(run_git(ws(), {"rev-parse", "HEAD"}), head_before);
    EXPECT_EQ(run_git(ws(), {"for-each-ref", "refs/heads", "refs/tags"}), refs_before);
    EXPECT_EQ(run_git(ws(), {"diff", "--cached", "--name-only"}), "a.txt\n");
    EXPECT_EQ(read_file(ws() / ".git/info/exclude").find(".corvane/\n") != std::string::npos, true);
}

TEST_F(CommandWriteEngine, ExcludeLineIsAddedOnceAndKeptWhenPresent) {
    struct Case {
        std::string before, after;
    };
    const Case cases[] = {
        {"", ".corvane/\n"},
        {"*.log", "*.log\n.corvane/\n"},
        {"*.log\n", "*.log\n.corvane/\n"},
        {"  .corvane  \n", "  .corvane  \n"},
        {"x\n\t.corvane/\n", "x\n\t.corvane/\n"},
        {".corvane/sub\n", ".corvane/sub\n.corvane/\n"},
    };
    for (const auto& c : cases) {
        write_file(ws() / ".git/info/exclude", c.before);
        ASSERT_TRUE(checkpoint(ws()));
        ASSERT_TRUE(checkpoint(ws()));
        EXPECT_EQ(read_file(ws() / ".git/info/exclude"), c.after) << c.before;
    }
}

TEST_F(CommandWriteEngine, UndoAndRedoRewriteFilesAndReportTheirPaths) {
    ASSERT_TRUE(checkpoint(ws()));
    EXPECT_EQ(error_of(call("command_write_undo", {{"cwd", ws().string()}})), "nothing to undo");
    EXPECT_EQ(error_of(call("command_write_redo", {{"cwd", ws().string()}})), "nothing to redo");

    write_file(ws() / "a.txt", "two\n");
    write_file(ws() / "new/made.txt", "made\n");
    fs::remove(ws() / "keep.txt");
    fs::rename(ws() / "old.txt", ws() / "renamed.txt");
    write_file(ws() / ".corvane/notes", "mine");
    auto appended = checkpoint(ws());
    ASSERT_TRUE(appended && appended->has_value());
    reloads();

    auto undo = call_text("command_write_undo", {{"cwd", ws().string()}});
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_EQ(*undo, R"({"can_undo":false,"can_redo":true,"undo_depth":0,"redo_depth":1})");
    EXPECT_EQ(read_file(ws() / "a.txt"), "one\n");
    EXPECT_EQ(read_file(ws() / "keep.txt"), "keep\n");
    EXPECT_EQ(read_file(ws() / "old.txt"), "old\n");
    EXPECT_FALSE(exists_itself(ws() / "new/made.txt"));
    EXPECT_FALSE(exists_itself(ws() / "renamed.txt"));
    EXPECT_EQ(read_file(ws() / ".corvane/notes"), "mine");
    auto undone = reloads();
    std::sort(undone.begin(), undone.end());
    std::vector<std::string> expected;
    for (const char* name : {"a.txt", "keep.txt", "new/made.txt", "old.txt", "renamed.txt"})
        expected.push_back((fs::canonical(ws()) / name).string());
    EXPECT_EQ(undone, expected);
    EXPECT_EQ(status_text(), R"({"can_undo":false,"can_redo":true,"undo_depth":0,"redo_depth":1})");

    auto redo = call_text("command_write_redo", {{"cwd", ws().string()}});
    ASSERT_TRUE(redo) << redo.error();
    EXPECT_EQ(*redo, R"({"can_undo":true,"can_redo":false,"undo_depth":1,"redo_depth":0})");
    EXPECT_EQ(read_file(ws() / "a.txt"), "two\n");
    EXPECT_EQ(read_file(ws() / "new/made.txt"), "made\n");
    EXPECT_EQ(read_file(ws() / "renamed.txt"), "old\n");
    EXPECT_FALSE(exists_itself(ws() / "keep.txt"));
    EXPECT_FALSE(exists_itself(ws() / "old.txt"));
    EXPECT_EQ(reloads().size(), 5u);
}

TEST_F(CommandWriteEngine, HandEditsBecomeCheckpointsBeforeUndoAndRedo) {
    ASSERT_TRUE(checkpoint(ws()));
    write_file(ws() / "a.txt", "ai\n");
    ASSERT_TRUE(checkpoint(ws()));
    write_file(ws() / "a.txt", "hand\n");

    // Undo reverts only the hand edit, a second undo the earlier write.
    ASSERT_TRUE(do_undo(app(), ws()));
    EXPECT_EQ(read_file(ws() / "a.txt"), "ai\n");
    ASSERT_TRUE(do_undo(app(), ws()));
    EXPECT_EQ(read_file(ws() / "a.txt"), "one\n");

    // A hand edit after undo drops the redo tail.
    write_file(ws() / "a.txt", "manual\n");
    auto redo = do_redo(app(), ws());
    ASSERT_FALSE(redo);
    EXPECT_EQ(redo.error(), "nothing to redo");
    State state = load_state(ws());
    EXPECT_EQ(state.commits.size(), 2u);
    EXPECT_EQ(state.head, 1u);
    EXPECT_EQ(run_git(ws(), {"show", state.commits[1] + ":a.txt"}), "manual\n");
    EXPECT_EQ(trimmed(run_git(ws(), {"rev-parse", std::string(keep_ref)})), state.commits[1]);
}

TEST_F(CommandWriteEngine, ListKeepsAtMost61Checkpoints) {
    ASSERT_TRUE(checkpoint(ws()));
    // A full list of 61 chained commits, cursor on the last.
    State full = load_state(ws());
    std::string tree = trimmed(run_git(ws(), {"rev-parse", full.commits[0] + "^{tree}"}));
    for (int i = 1; i < 61; ++i)
        full.commits.push_back(
            trimmed(run_git(ws(), {"commit-tree", tree, "-m", std::to_string(i), "-p", full.commits.back()})));
    full.head = 60;
    save_state(ws(), full);

    write_file(ws() / "a.txt", "changed\n");
    auto appended = checkpoint(ws());
    ASSERT_TRUE(appended && appended->has_value());
    State state = load_state(ws());
    EXPECT_EQ(state.commits.size(), 61u);
    EXPECT_EQ(state.head, 60u);
    EXPECT_EQ(state.commits[0], full.commits[1]);
    EXPECT_EQ(state.commits[59], full.commits[60]);
    EXPECT_EQ(state.commits[60], **appended);
    EXPECT_EQ(trimmed(run_git(ws(), {"rev-parse", **appended + "^"})), full.commits[60]);
    EXPECT_EQ(command_write_history_status(ws()).undo_depth, 60u);
    // The dropped baseline stays reachable as an ancestor of the keep ref.
    run_git(ws(), {"merge-base", "--is-ancestor", full.commits[0], std::string(keep_ref)});
}

TEST_F(CommandWriteEngine, WorkspaceInASubfolderIsRestoredInPlace) {
    write_file(ws() / "sub/a.txt", "sub one\n");
    write_file(ws() / "top.txt", "top one\n");
    run_git(ws(), {"add", "-A"});
    run_git(ws(), {"commit", "-q", "-m", "sub"});
    fs::path sub = ws() / "sub";
    ASSERT_TRUE(checkpoint(sub));
    write_file(sub / "a.txt", "sub two\n");
    write_file(ws() / "top.txt", "top two\n");
    ASSERT_TRUE(checkpoint(sub));

    auto undo = do_undo(app(), sub);
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_EQ(read_file(sub / "a.txt"), "sub one\n");
    EXPECT_FALSE(exists_itself(sub / "sub"));
    EXPECT_EQ(read_file(ws() / "top.txt"), "top two\n") << "files outside the workspace folder stay";
    EXPECT_EQ(reloads(), std::vector<std::string>{(fs::canonical(sub) / "a.txt").string()});
    EXPECT_TRUE(exists_itself(sub / ".corvane/cw/state.json"));
}

TEST_F(CommandWriteEngine, UnreadableStateFilesCountAsEmpty) {
    ASSERT_TRUE(checkpoint(ws()));
    std::string valid = load_state(ws()).commits[0];
    const std::string cases[] = {
        "{not json",
        R"({"commits":[")" + valid + R"("],"head":0,"head":0})",
        R"({"commits":"x","head":0})",
        R"({"commits":[")" + valid + R"("],"head":1})",
        R"({"commits":[")" + valid + R"("],"head":-1})",
        R"({"commits":[")" + valid + R"(","--output=x"],"head":0})",
        R"({"commits":["-p"],"head":0})",
        R"({"commits":[")" + valid.substr(0, 39) + R"("],"head":0})",
        R"({"commits":[")" + std::string(40, 'A') + R"("],"head":0})",
    };
    for (const auto& text : cases) {
        write_file(state_path(ws()), text);
        State state = load_state(ws());
        EXPECT_TRUE(state.commits.empty()) << text;
        EXPECT_EQ(state.head, 0u) << text;
        EXPECT_EQ(status_text(), R"({"can_undo":false,"can_redo":false,"undo_depth":0,"redo_depth":0})") << text;
    }
    write_file(state_path(ws()), R"({"commits":[")" + valid + R"("],"extra":1})");
    EXPECT_EQ(load_state(ws()).commits, std::vector<std::string>{valid}) << "unknown keys are ignored";

    write_file(state_path(ws()), "{not json");
    write_file(ws() / "a.txt", "two\n");
    auto fresh = checkpoint(ws());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_FALSE(fresh->has_value()) << "a new chain starts with a baseline";
    EXPECT_EQ(load_state(ws()).commits.size(), 1u);
}

TEST_F(CommandWriteEngine, CraftedStateCannotPassOptionsToGit) {
    ASSERT_TRUE(checkpoint(ws()));
    std::string valid = load_state(ws()).commits[0];
    fs::path victim = home_ / "victim.txt";
    fs::path created = home_ / "created.txt";
    write_file(victim, "precious\n");
    for (const auto& bad : {"--output=" + victim.string(), "--output=" + created.string()}) {
        for (int head : {0, 1}) {
            write_file(state_path(ws()), json{{"commits", {valid, bad}}, {"head", head}}.dump());
            (void)do_redo(app(), ws());
            write_file(state_path(ws()), json{{"commits", {valid, bad}}, {"head", head}}.dump());
            (void)do_undo(app(), ws());
            write_file(state_path(ws()), json{{"commits", {bad, valid}}, {"head", head}}.dump());
            (void)checkpoint(ws());
        }
    }
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_FALSE(exists_itself(created));
    EXPECT_EQ(read_file(ws() / "a.txt"), "one\n");
}

TEST_F(CommandWriteEngine, FailedRestoreKeepsTheCursorAndSaysSo) {
    ASSERT_TRUE(checkpoint(ws()));
    std::string base = load_state(ws()).commits[0];
    // A well-formed id this repository does not have makes the diff fail.
    std::string missing(40, 'e');
    save_state(ws(), State{{missing, base}, 1});
    auto undo = do_undo(app(), ws());
    ASSERT_FALSE(undo);
    EXPECT_EQ(undo.error().rfind("git diff --raw", 0), 0u) << undo.error();
    EXPECT_EQ(load_state(ws()).head, 1u);
    EXPECT_TRUE(reloads().empty());
}

TEST_F(CommandWriteEngine, NeverWritesThroughSymbolicLinks) {
    TempDir outside("cw-outside");
    write_file(outside / "a.txt", "outside\n");
    write_file(outside / "f.txt", "outside f\n");
    write_file(ws() / "d/f.txt", "base\n");
    ASSERT_TRUE(checkpoint(ws()));
    write_file(ws() / "a.txt", "two\n");
    write_file(ws() / "d/f.txt", "two\n");
    ASSERT_TRUE(checkpoint(ws()));
    State state = load_state(ws());

    // A link planted at a folder on the way: the restore refuses before touching anything.
    fs::remove_all(ws() / "d");
    fs::create_directory_symlink(outside.path(), ws() / "d");
    std::vector<std::string> touched;
    auto restored = restore(ws(), state.commits[1], state.commits[0], touched);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().find("is a symbolic link"), std::string::npos) << restored.error();
    EXPECT_TRUE(touched.empty());
    EXPECT_EQ(read_file(outside / "f.txt"), "outside f\n");
    EXPECT_EQ(read_file(ws() / "a.txt"), "two\n");
    fs::remove(ws() / "d");
    write_file(ws() / "d/f.txt", "two\n");

    // A link in place of the file itself is replaced, not followed.
    fs::remove(ws() / "a.txt");
    fs::create_symlink(outside / "a.txt", ws() / "a.txt");
    auto undo = do_undo(app(), ws());
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_EQ(read_file(outside / "a.txt"), "outside\n");
    EXPECT_FALSE(fs::is_symlink(ws() / "a.txt"));
    EXPECT_EQ(read_file(ws() / "a.txt"), "two\n");
}

TEST_F(CommandWriteEngine, GitRunnerErrorsAndRepositoryChecks) {
    TempDir plain("cw-plain");
    auto tree = worktree_tree(plain.path());
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().rfind("git add -A: fatal: not a git repository", 0), 0u) << tree.error();
    EXPECT_FALSE(is_git_repo(plain.path()));
    EXPECT_TRUE(is_git_repo(ws()));
    fs::create_directories(ws() / "deep/er");
    EXPECT_TRUE(is_git_repo(ws() / "deep/er"));

    auto bad = git(ws(), {"cat-file", "-t", std::string(40, '0')});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("git cat-file -t " + std::string(40, '0') + ": fatal:", 0), 0u) << bad.error();

    ScopedEnv no_path("PATH", (plain / "nowhere").string());
    auto missing = git(ws(), {"status"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "git failed to launch: No such file or directory");
}

TEST_F(CommandWriteEngine, GitInfoAndStatusCommands) {
    TempDir plain("cw-plain");
    fs::path empty_repo = root_ / "empty";
    fs::create_directories(empty_repo);
    run_git(empty_repo, {"init", "-q"});
    struct Case {
        fs::path dir;
        const char* expected;
    };
    const Case cases[] = {
        {plain.path(), R"({"is_repo":false,"has_commits":false})"},
        {empty_repo, R"({"is_repo":true,"has_commits":false})"},
        {ws(), R"({"is_repo":true,"has_commits":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(*call_text("workspace_git_info", {{"cwd", c.dir.string()}}), c.expected);
    EXPECT_EQ(error_of(call("command_write_undo", json::object())), "command command_write_undo missing required key cwd");
    EXPECT_EQ(error_of(call("command_write_history_status", {{"cwd", 3}})),
              "invalid args `cwd` for command `command_write_history_status`: invalid type: integer `3`, expected a string");
}

TEST_F(CommandWriteEngine, AuditLineKeepsItsFieldOrderAndSeconds) {
    audit_write(ws(), "diff \xC3\xA9");
    audit_write(ws(), "");
    std::string text = read_file(ws() / ".corvane/audit-log.jsonl");
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    auto line = json::parse(text.substr(0, nl));
    int64_t ts = line["ts"].get<int64_t>();
    EXPECT_EQ(text.substr(0, nl), R"({"diff_len":7,"tool":"command_write","ts":)" + std::to_string(ts) + "}");
    EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(std::time(nullptr)), 5.0) << "whole seconds";
    EXPECT_EQ(text.substr(nl + 1).rfind(R"({"diff_len":0,)", 0), 0u);
}

}  // namespace
}  // namespace corvane::command_write::testing
