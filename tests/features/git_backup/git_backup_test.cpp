/*
 * Checks backups that are kept as a chain of commits on a git ref of their own, next to the user's
 * branch. A snapshot adds a commit when the folder differs from the last one, a restore first
 * saves the present state and then puts an older tree back, and a bundle can replace the whole
 * chain. The tests go through the command table where arguments and JSON matter and call the
 * functions directly elsewhere. Real git commands, run apart from the code under test, then
 * confirm what ended up in the repository.
 */
#include "features/git_backup/git_backup.h"

#include "core/process.h"
#include "features/git_backup/git_runner.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

namespace corvane::git_backup {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// A private home and a fixed identity, so snapshots (which use the user's identity) can commit.
class GitBackup : public ::testing::Test {
protected:
    // The members exist by the time this body runs, so the environment is changed only after the
    // private home is in place. Identity variables take precedence over git's configuration, and
    // the system-wide configuration is switched off, so settings of the machine do not alter the
    // results.
    GitBackup() {
        env_.set("GIT_AUTHOR_NAME", "Tester");
        env_.set("GIT_AUTHOR_EMAIL", "tester@example.org");
        env_.set("GIT_COMMITTER_NAME", "Tester");
        env_.set("GIT_COMMITTER_EMAIL", "tester@example.org");
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
        commands_ = std::make_unique<commands::CommandTable>();
        register_commands(*commands_);
    }

    std::string cwd() const { return ws_.path().string(); }

    // Prepares and inspects repositories without the code under test. A failed command is recorded
    // but does not stop the test; its output, or an empty string if it never ran, is still
    // answered. The output is trimmed, so it compares directly with ids and subjects. At least one
    // argument is needed, because the failure message reads the first.
    static std::string run_git(const fs::path& dir, std::vector<std::string> args) {
        ProcessOptions options;
        options.argv = {"git", "-C", dir.string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.timeout = std::chrono::seconds(30);
        auto run = run_process(options);
        EXPECT_TRUE(run && run->success()) << args[0] << ": " << (run ? run->err : run.error());
        return run ? detail::trim(run->out) : "";
    }

    // A repository with one commit of the user's own.
    void make_repo(const fs::path& dir) {
        run_git(dir, {"init", "-q"});
        write_file(dir / "a.txt", "one\n");
        write_file(dir / "b.txt", "bee\n");
        run_git(dir, {"add", "-A"});
        run_git(dir, {"commit", "-qm", "first"});
    }

    // Goes through the registered handler, so argument decoding and its error messages are tested
    // as well. An unknown or non-synchronous command gives an error instead of a null call.
    Result<ordered_json> call(const std::string& name, json args) const {
        const commands::Command* command = commands_->find(name);
        if (!command || !command->sync) return fail("no command {}", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", {}});
    }

    ordered_json status_json() const { return *call("git_backup_status", {{"cwd", cwd()}}); }

    // Declared before the environment and the workspace, so it is made first and removed last.
    TempHome home_;
    ScopedEnv env_;
    TempDir ws_{"corvane-backup-ws"};
    std::unique_ptr<commands::CommandTable> commands_;
};

TEST_F(GitBackup, EnableInPlainFolderCreatesRepositoryAndFirstSnapshot) {
    write_file(ws_ / "notes.md", "hello\n");
    write_file(ws_ / ".corvane" / "memo.json", "{}");

    auto answer = call("git_backup_enable", {{"cwd", cwd()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(fs::is_directory(ws_ / ".git"));
    // Enabling makes two commits: this one on the user's branch and a snapshot on the backup ref.
    // Only the second is counted below, hence a count of 1.
    EXPECT_EQ(run_git(ws_.path(), {"log", "-1", "--format=%s", "HEAD"}), "Initial commit");

    auto ignore = read_file(ws_ / ".gitignore");
    // Sizes are in bytes. The first line takes 29 with its line break and the second 10, together
    // the 39 compared next; the dash in the later heading takes three.
    EXPECT_EQ(ignore.size(), 257u);
    EXPECT_EQ(ignore.substr(0, 39), "# Corvane workspace metadata\n.corvane/\n");
    EXPECT_NE(ignore.find("# secrets \xE2\x80\x94 never auto-commit these\n"), std::string::npos);

    // Declared member order, camelCase keys.
    std::vector<std::string> keys;
    for (auto& [key, value] : answer->items()) keys.push_back(key);
    // Compared as a list because the order of the members is part of what is promised.
    EXPECT_EQ(keys, (std::vector<std::string>{"isRepo", "hasCommits", "enabled", "count", "lastIso"}));
    EXPECT_EQ((*answer)["enabled"], true);
    EXPECT_EQ((*answer)["hasCommits"], true);
    EXPECT_EQ((*answer)["count"], 1);
    EXPECT_TRUE(std::regex_match((*answer)["lastIso"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))")));

    auto list = *call("git_backup_list", {{"cwd", cwd()}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["label"], "backup enabled");
    EXPECT_EQ(list[0].begin().key(), "sha");

    // .corvane never enters a snapshot, and info/exclude gains exactly one line for it.
    auto files = run_git(ws_.path(), {"ls-tree", "-r", "--name-only", kBackupRef});
    EXPECT_EQ(files.find(".corvane"), std::string::npos) << files;
    EXPECT_NE(files.find("notes.md"), std::string::npos);
    // Taken only to give a second snapshot the chance to add the exclude line again.
    call("git_backup_snapshot", {{"cwd", cwd()}});
    auto exclude = read_file(ws_ / ".git" / "info" / "exclude");
    // The first and last match being the same means at most one line; the next check rules out
    // that both searches found nothing.
    EXPECT_EQ(exclude.find(".corvane/\n"), exclude.rfind(".corvane/\n"));
    EXPECT_NE(exclude.find(".corvane/\n"), std::string::npos);
}

TEST_F(GitBackup, SnapshotsOnlyWhenTheTreeChangedAndLeavesTheUserIndexAlone) {
    make_repo(ws_.path());
    auto off = status_json();
    // A repository with commits is not yet a backup: until the first snapshot it is off, and the
    // time is null, not an empty string.
    EXPECT_EQ(off.dump(), R"({"isRepo":true,"hasCommits":true,"enabled":false,"count":0,"lastIso":null})");

    // Sent without a label, which the listing further down shows as "manual snapshot".
    auto first = call("git_backup_snapshot", {{"cwd", cwd()}});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->is_string());
    EXPECT_EQ(run_git(ws_.path(), {"rev-parse", kBackupRef}), first->get<std::string>());

    auto again = call("git_backup_snapshot", {{"cwd", cwd()}, {"label", "auto"}});
    ASSERT_TRUE(again);
    // An unchanged folder is a success that answers null, and no commit is added. Callers must
    // keep this apart from an error.
    EXPECT_TRUE(again->is_null());
    EXPECT_EQ(status_json()["count"], 1);

    write_file(ws_ / "new.txt", "fresh\n");
    auto second = call("git_backup_snapshot", {{"cwd", cwd()}, {"label", "auto"}});
    ASSERT_TRUE(second && second->is_string());
    EXPECT_EQ(status_json()["count"], 2);
    // The parent of the newest snapshot is the one before it, so the ref forms a chain.
    EXPECT_EQ(run_git(ws_.path(), {"rev-parse", kBackupRef + std::string("^")}), first->get<std::string>());
    // The stored subject has a prefix that the listing takes off again. The author is the user's
    // identity, not one belonging to the app.
    EXPECT_EQ(run_git(ws_.path(), {"log", "-1", "--format=%s%n%an", kBackupRef}), "corvane backup: auto\nTester");
    // The user's own index still sees the new file as untracked.
    EXPECT_EQ(run_git(ws_.path(), {"status", "--porcelain"}), "?? new.txt");

    auto list = *call("git_backup_list", {{"cwd", cwd()}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["label"], "auto");
    EXPECT_EQ(list[1]["label"], "manual snapshot");
    EXPECT_EQ(list[0]["sha"], second->get<std::string>());
}

TEST_F(GitBackup, OutsideARepositoryEverythingIsOffOrNeedsGit) {
    // Asking for the status or the list outside a repository is no error and gives empty answers.
    // Taking or restoring a snapshot fails with a fixed code instead, and none of the four creates
    // a repository.
    EXPECT_EQ(status_json().dump(), R"({"isRepo":false,"hasCommits":false,"enabled":false,"count":0,"lastIso":null})");
    EXPECT_EQ(call("git_backup_list", {{"cwd", cwd()}})->dump(), "[]");
    EXPECT_EQ(call("git_backup_snapshot", {{"cwd", cwd()}}).error(), "NEEDS_GIT");
    EXPECT_EQ(call("git_backup_restore", {{"cwd", cwd()}, {"sha", "abcdef12"}}).error(), "NEEDS_GIT");
    EXPECT_FALSE(fs::exists(ws_ / ".git"));

    // A missing key and a value of the wrong type are worded differently, and both name the
    // command.
    EXPECT_EQ(call("git_backup_status", json::object()).error(), "command git_backup_status missing required key cwd");
    EXPECT_EQ(call("git_backup_list", {{"cwd", cwd()}, {"limit", "ten"}}).error(),
              "invalid args `limit` for command `git_backup_list`: invalid type: string \"ten\", expected u64");
    EXPECT_EQ(call("git_backup_restore", {{"cwd", cwd()}}).error(), "command git_backup_restore missing required key sha");
}

TEST_F(GitBackup, ListHonoursLimitAndForeignSubjects) {
    make_repo(ws_.path());
    ASSERT_TRUE(snapshot(cwd(), "one"));
    write_file(ws_ / "a.txt", "two\n");
    ASSERT_TRUE(snapshot(cwd(), "two"));
    // Another tool's commit on the ref, without our prefix.
    auto tree = run_git(ws_.path(), {"rev-parse", "HEAD^{tree}"});
    auto parent = run_git(ws_.path(), {"rev-parse", kBackupRef});
    // Creates a commit with the same tree as HEAD on top of the chain but moves no ref; the update
    // below makes it the newest entry.
    auto foreign = run_git(ws_.path(), {"commit-tree", tree, "-p", parent, "-m", "made elsewhere"});
    run_git(ws_.path(), {"update-ref", kBackupRef, foreign});

    struct Case {
        std::optional<uint64_t> limit;
        std::vector<std::string> labels;
    };
    // No limit lists all three, zero still gives one entry, and the largest value must not
    // overflow. The subject without the prefix is shown as it is.
    const Case cases[] = {
        {std::nullopt, {"made elsewhere", "two", "one"}},
        {0, {"made elsewhere"}},
        {2, {"made elsewhere", "two"}},
        {UINT64_MAX, {"made elsewhere", "two", "one"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> labels;
        for (auto& snap : git_backup_list(cwd(), c.limit)) labels.push_back(snap.label);
        EXPECT_EQ(labels, c.labels) << (c.limit ? *c.limit : 999);
    }
    EXPECT_EQ(git_backup_list(cwd(), std::nullopt)[0].sha, foreign);
}

TEST(GitBackupLog, SkipsMalformedLines) {
    // Fields are separated by the byte 1F. The line without a separator and the one whose time is
    // no number are dropped. The third kept field may be missing: "ccc" has only a time, which is
    // trimmed to -7, and an empty subject. Only the first two separators split, so the last line
    // keeps "b" in its subject. A carriage return at the end is removed.
    auto entries = detail::parse_log_lines(
        "aaa\x1f" "100\x1f" "corvane backup: x\r\n"
        "no separator here\n"
        "bbb\x1f" "soon\x1f" "bad time\n"
        "ccc\x1f -7 \n"
        "ddd\x1f" "5\x1f" "a\x1f" "b\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].sha, "aaa");
    EXPECT_EQ(entries[0].ts, 100);
    EXPECT_EQ(entries[0].subject, "corvane backup: x");
    EXPECT_EQ(entries[1].ts, -7);
    EXPECT_EQ(entries[1].subject, "");
    EXPECT_EQ(entries[2].subject, "a\x1f" "b");
}

TEST_F(GitBackup, RestoreBringsBackAnOlderSnapshot) {
    make_repo(ws_.path());
    write_file(ws_ / "tool.sh", "#!/bin/sh\n");
    ::chmod((ws_ / "tool.sh").c_str(), 0755);
    write_file(ws_ / "dir" / "keep.txt", "kept\n");
    auto older = *snapshot(cwd(), "older");
    ASSERT_TRUE(older);

    // One file is edited, one added and one deleted, which makes the 3 changes expected below. The
    // file under .corvane is not counted and has to survive.
    write_file(ws_ / "a.txt", "edited\n");
    write_file(ws_ / "fresh" / "created.txt", "new\n");
    fs::remove(ws_ / "tool.sh");
    write_file(ws_ / ".corvane" / "state.json", "local");
    auto count_before = status_json()["count"].get<uint64_t>();

    auto answer = call("git_backup_restore", {{"cwd", cwd()}, {"sha", *older}});
    ASSERT_TRUE(answer) << answer.error();
    std::vector<std::string> keys;
    for (auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"saved", "changed", "status"}));
    // The state before the restore is saved as a snapshot of its own, so the edits can be brought
    // back; this is why the count rises by one.
    ASSERT_TRUE((*answer)["saved"].is_string());
    EXPECT_EQ(run_git(ws_.path(), {"log", "-1", "--format=%s", kBackupRef}), "corvane backup: before restore");
    EXPECT_EQ((*answer)["saved"], run_git(ws_.path(), {"rev-parse", kBackupRef}));
    EXPECT_EQ((*answer)["changed"], 3);
    EXPECT_EQ((*answer)["status"]["count"], count_before + 1);

    EXPECT_EQ(read_file(ws_ / "a.txt"), "one\n");
    // The folder goes too, once the only file in it has been removed.
    EXPECT_FALSE(fs::exists(ws_ / "fresh"));
    EXPECT_EQ(read_file(ws_ / "tool.sh"), "#!/bin/sh\n");
    // The executable bit is part of what git stores and must return with the contents.
    EXPECT_NE(fs::status(ws_ / "tool.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_file(ws_ / "dir" / "keep.txt"), "kept\n");
    EXPECT_EQ(read_file(ws_ / ".corvane" / "state.json"), "local");

    // Right after that, restoring the newest snapshot changes nothing.
    ASSERT_TRUE(snapshot(cwd(), "manual snapshot"));
    // The restored files differ from the "before restore" commit on top of the chain, so the
    // snapshot just taken adds a commit equal to the folder. Restoring that one has nothing to
    // save and nothing to change.
    auto newest = run_git(ws_.path(), {"rev-parse", kBackupRef});
    auto same = call("git_backup_restore", {{"cwd", cwd()}, {"sha", newest}});
    ASSERT_TRUE(same) << same.error();
    EXPECT_TRUE((*same)["saved"].is_null());
    EXPECT_EQ((*same)["changed"], 0);
}

TEST_F(GitBackup, RestoreRefusesIdsThatAreNoCommit) {
    make_repo(ws_.path());
    ASSERT_TRUE(snapshot(cwd(), "base"));
    write_file(ws_ / "a.txt", "edited\n");
    auto blob = run_git(ws_.path(), {"rev-parse", "HEAD:a.txt"});
    // Refused are a plain word, text that git would read as an option, a symbolic name although it
    // leads to a commit, an id of no object, an object that is a file and not a commit, and the
    // empty string.
    for (std::string id : {"nope", "--output=/tmp/x", "HEAD", "deadbeefdeadbeef", blob.c_str(), ""}) {
        auto answer = call("git_backup_restore", {{"cwd", cwd()}, {"sha", id}});
        ASSERT_FALSE(answer) << id;
        EXPECT_EQ(answer.error(), "unknown snapshot") << id;
    }
    // The refusal comes before the safety snapshot: the edit is still there and no snapshot was
    // added.
    EXPECT_EQ(read_file(ws_ / "a.txt"), "edited\n");
    EXPECT_EQ(status_json()["count"], 1);
}

TEST_F(GitBackup, RestoreReplacesASymlinkInsteadOfWritingThroughIt) {
    TempDir outside{"corvane-backup-outside"};
    write_file(outside / "victim.txt", "precious\n");
    make_repo(ws_.path());
    auto base = *snapshot(cwd(), "base");
    ASSERT_TRUE(base);
    fs::remove(ws_ / "a.txt");
    // Plain writing to a.txt would follow this link and put "one" into the file outside the
    // workspace. The link itself has to be replaced by a regular file.
    fs::create_symlink(outside / "victim.txt", ws_ / "a.txt");

    auto answer = git_backup_restore(cwd(), *base);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(read_file(outside / "victim.txt"), "precious\n");
    EXPECT_FALSE(fs::is_symlink(ws_ / "a.txt"));
    EXPECT_EQ(read_file(ws_ / "a.txt"), "one\n");
}

TEST_F(GitBackup, SnapshotWithoutIdentityReportsGitsMessage) {
    make_repo(ws_.path());
    for (auto name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
        env_.set(name, std::nullopt);
    // Adds one setting through the environment. It stops git from making up an identity from the
    // user and host names, which could let the commit succeed.
    env_.set("GIT_CONFIG_COUNT", "1");
    env_.set("GIT_CONFIG_KEY_0", "user.useConfigOnly");
    env_.set("GIT_CONFIG_VALUE_0", "true");
    auto answer = snapshot(cwd(), "manual snapshot");
    ASSERT_FALSE(answer);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(answer.error().rfind("git commit-tree ", 0), 0u) << answer.error();
    EXPECT_NE(answer.error().find(" -m corvane backup: manual snapshot: "), std::string::npos) << answer.error();
    // The failed commit must not leave the ref behind.
    EXPECT_FALSE(backup_head(cwd()));
}

TEST_F(GitBackup, BundleImportReplacesTheLocalChainAndKeepsTheOldOneReachable) {
    TempDir other{"corvane-backup-other"};
    make_repo(other.path());
    // Each text is both content and label. The content changes every time, so each round really
    // adds a commit.
    for (auto text : {"1", "2", "3"}) {
        write_file(other / "a.txt", text);
        ASSERT_TRUE(snapshot(other.path().string(), text));
    }
    TempDir scratch{"corvane-backup-bundle"};
    // Holds the history of the backup ref only, not the user's branch.
    run_git(other.path(), {"bundle", "create", "-q", (scratch / "b.bundle").string(), kBackupRef});
    auto bundle = read_file(scratch / "b.bundle");
    ASSERT_FALSE(bundle.empty());

    make_repo(ws_.path());
    write_file(ws_ / "local.txt", "mine");
    auto local = *snapshot(cwd(), "local");
    ASSERT_TRUE(local);

    auto count = import_backup_bundle(ws_.path(), bundle);
    ASSERT_TRUE(count) << count.error();
    // The imported chain replaces the local one: three snapshots, not four. Commits keep their ids
    // in a bundle, so both refs name the same one, and the old local tip moves to the
    // "backup-prev" ref.
    EXPECT_EQ(*count, 3u);
    EXPECT_EQ(run_git(ws_.path(), {"rev-parse", kBackupRef}), run_git(other.path(), {"rev-parse", kBackupRef}));
    EXPECT_EQ(run_git(ws_.path(), {"rev-parse", "refs/corvane/backup-prev"}), *local);
    EXPECT_EQ(status_json()["count"], 3);

    // Fails while git reads the bundle, before the ref is moved, so the chain imported above stays
    // in place.
    auto broken = import_backup_bundle(ws_.path(), "not a bundle");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("git fetch ", 0), 0u) << broken.error();
    EXPECT_EQ(status_json()["count"], 3);
}

}  // namespace
}  // namespace corvane::git_backup

namespace corvane::git_backup {
namespace {

// The edit in a.txt lies in the same repository but above the folder being restored, so it must be
// neither counted nor undone. The check for "sub/sub" catches paths that are stored from the top
// of the repository but written as if they began at the subfolder.
TEST_F(GitBackup, RestoreInASubfolderTouchesOnlyThatFolderAtItsOwnPlace) {
    make_repo(ws_.path());
    auto sub = ws_ / "sub";
    write_file(sub / "doc.txt", "v1\n");
    auto base = *snapshot(sub.string(), "base");
    ASSERT_TRUE(base);
    write_file(sub / "doc.txt", "v2\n");
    write_file(ws_ / "a.txt", "outside the workspace folder\n");

    auto answer = git_backup_restore(sub.string(), *base);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->changed, 1u);
    EXPECT_EQ(read_file(sub / "doc.txt"), "v1\n");
    EXPECT_FALSE(fs::exists(sub / "sub"));
    EXPECT_EQ(read_file(ws_ / "a.txt"), "outside the workspace folder\n");
}

TEST_F(GitBackup, OverlappingSnapshotsKeepOneLinearChain) {
    make_repo(ws_.path());
    ASSERT_TRUE(snapshot(cwd(), "base"));
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // Every thread adds its own file before its snapshot. One snapshot may already include
            // the files of several threads, and a later one then finds no change and answers null.
            // The number made therefore lies between 1 and 4 and is counted, not assumed.
            write_file(ws_ / fmt::format("f{}.txt", i), "x");
            auto id = snapshot(cwd(), "auto");
            if (id && *id) ++made;
        });
    for (auto& t : threads) t.join();
    // Every id answered is on the ref: no racing update left a commit off the chain.
    auto subjects = run_git(ws_.path(), {"log", "--format=%s", kBackupRef});
    int autos = 0;
    for (size_t at = subjects.find("corvane backup: auto"); at != std::string::npos;
         at = subjects.find("corvane backup: auto", at + 1))
        ++autos;
    // A commit that lost the race for the ref would have been counted by its thread but be missing
    // from the log.
    EXPECT_EQ(autos, made.load());
    EXPECT_GE(made.load(), 1);
    // Counts commits without a parent. Exactly one means that no snapshot started a new chain
    // beside "base".
    EXPECT_EQ(run_git(ws_.path(), {"rev-list", "--count", "--max-parents=0", kBackupRef}), "1");
}

}  // namespace
}  // namespace corvane::git_backup
