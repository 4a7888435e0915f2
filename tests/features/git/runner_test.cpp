/*
 * Checks how a git command is run in a folder and how its outcome is handed back: as raw bytes, as
 * valid text, or as one line of error. Most failures come from a small shell script that takes
 * git's place through the PATH given with the call, so they can be produced at will. The tests on
 * real repositories use the installed git.
 */
#include "features/git/runner.h"

#include "core/fs_write.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::git {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;

// A stand-in "git" on PATH that fails, sleeps or prints a byte that is not UTF-8, as asked by
// its first argument after "-C <folder>".
std::filesystem::path fake_git(const TempDir& dir) {
    auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    // The shift drops "-C" and the folder, so that the case sees the subcommand. Sleep is called
    // by its full path because the calls put only this folder on PATH. The file must be
    // executable, hence the mode.
    EXPECT_TRUE(write_file_atomic(bin / "git",
                                  "#!/bin/sh\n"
                                  "shift 2\n"
                                  "case \"$1\" in\n"
                                  "  fail) printf '  fatal: no such thing  \\n' >&2; exit 128 ;;\n"
                                  "  slow) /bin/sleep 5 ;;\n"
                                  "  bytes) printf 'a\\377b' ;;\n"
                                  "esac\n",
                                  0755));
    return bin;
}

TEST(GitRunner, WordsEveryFailureTheSameWay) {
    TempDir dir;
    auto bin = fake_git(dir);
    struct Case {
        std::string folder;
        GitCall call;
        std::string error;
    };
    // An empty folder is refused as a launch failure. Git's own message is trimmed at both ends
    // and follows the full argument list. The timeout is printed in whole seconds, so 200 ms reads
    // as 0 s.
    const Case cases[] = {
            {"", GitCall{{"status"}}, "git failed to launch: no workspace folder given"},
            {dir.path().string(), GitCall{{"fail", "now"}, {{"PATH", bin.string()}}},
             "git fail now: fatal: no such thing"},
            {dir.path().string(), GitCall{{"slow"}, {{"PATH", bin.string()}}, std::nullopt, 200ms},
             "git slow: timed out after 0 s"},
            {dir.path().string(), GitCall{{"status"}, {{"PATH", (dir.path() / "nowhere").string()}}},
             "git failed to launch: No such file or directory"},
    };
    for (const Case& c : cases) {
        auto run = run_git(c.folder, c.call);
        ASSERT_FALSE(run) << c.error;
        EXPECT_EQ(run.error(), c.error);
    }
}

TEST(GitRunner, RawKeepsTheBytesAndTextReplacesInvalidOnes) {
    TempDir dir;
    auto bin = fake_git(dir);
    GitCall call{{"bytes"}, {{"PATH", bin.string()}}};
    auto raw = run_git_raw(dir.path(), call);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(*raw, std::string("a\xff" "b"));
    auto text = run_git(dir.path(), call);
    ASSERT_TRUE(text) << text.error();
    // The invalid byte becomes the three bytes of U+FFFD, so the text is longer than the raw
    // output.
    EXPECT_EQ(*text, "a\xef\xbf\xbd" "b");
}

TEST(GitRunner, RunsTheRealGitInTheGivenFolder) {
    TempDir dir;
    auto init = run_git(dir.path(), GitCall{{"init", "-q"}});
    ASSERT_TRUE(init) << init.error();
    auto top = run_git(dir.path(), GitCall{{"rev-parse", "--show-toplevel"}});
    ASSERT_TRUE(top) << top.error();
    // Git prints the path with links resolved, while the temporary folder may be reached through
    // one. The final line break shows that output is not trimmed.
    EXPECT_EQ(*top, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(GitRunner, TellsAWorkingTreeFromAPlainFolder) {
    TempDir plain, repo, linked;
    ASSERT_TRUE(run_git(repo.path(), GitCall{{"init", "-q"}}));
    std::filesystem::create_directories(repo.path() / "deep/er");
    // A worktree or submodule has a ".git" file instead of a folder.
    ASSERT_TRUE(write_file_atomic(linked.path() / ".git", "gitdir: elsewhere\n", 0644));
    EXPECT_FALSE(is_git_repo(""));
    EXPECT_FALSE(is_git_repo(plain.path()));
    EXPECT_TRUE(is_git_repo(repo.path()));
    EXPECT_TRUE(is_git_repo(repo.path() / "deep/er"));
    EXPECT_TRUE(is_git_repo(linked.path()));
}

}  // namespace
}  // namespace corvane::git
