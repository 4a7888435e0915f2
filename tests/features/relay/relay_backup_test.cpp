/*
 * Drives the backup calls end to end: real git repositories are snapshotted, sealed, pushed to a
 * fake relay and pulled into another folder. The fixture gives each test its own home,
 * environment, relay and two folders. A transfer needs a stored sync key, and a push also needs
 * snapshots, so the tests that move a chain call make_workspace and have_key first. Results are
 * checked from three sides: the returned value, the requests the relay recorded, and the refs and
 * files left on disk.
 */
#include "features/relay/relay.h"

#include "core/process.h"
#include "features/git_backup/git_backup.h"
#include "features/sync_crypto/sync_crypto.h"
#include "tests/support/fake_relay.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::relay {
namespace {

namespace fs = std::filesystem;
using testing::FakeRelay;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

// Accepts lowercase digits only and turns down an empty string. That suits ids the code makes
// itself; adopted ids may also hold capitals.
bool is_hex(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// Real repositories with backup snapshots, a private home holding a sync key, and the fake relay.
class RelayBackups : public ::testing::Test {
protected:
    // Members are built before this body runs, so env_ and relay_ are ready to use. git refuses to
    // commit without an identity, hence the four name and email variables, and system-wide git
    // settings are shut out so they can't change the results.
    RelayBackups() {
        env_.set("GIT_AUTHOR_NAME", "Tester");
        env_.set("GIT_AUTHOR_EMAIL", "tester@example.org");
        env_.set("GIT_COMMITTER_NAME", "Tester");
        env_.set("GIT_COMMITTER_EMAIL", "tester@example.org");
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
        env_.set("CORVANE_RELAY_BASE", relay_.base());
    }

    // Never throws on a failed command: the failure comes back as text starting with "git failed:
    // ", and callers look for that prefix. Trailing newlines are cut so that two rev-parse
    // answers, or an answer and a stored commit id, compare equal.
    static std::string git(const fs::path& dir, std::vector<std::string> args) {
        ProcessOptions options;
        options.argv = {"git", "-C", dir.string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.timeout = std::chrono::seconds(60);
        auto run = run_process(options);
        if (!run || !run->success()) return "git failed: " + (run ? run->err : run.error());
        auto out = run->out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // A repository whose backup chain holds `snapshots` snapshots.
    void make_workspace(const fs::path& dir, int snapshots) {
        // The ordinary first commit is not a snapshot and doesn't count towards the chain, so a
        // pull of a workspace made with 12 reports 12.
        git(dir, {"init", "-q"});
        write_file(dir / "a.txt", "one\n");
        git(dir, {"add", "-A"});
        git(dir, {"commit", "-qm", "first"});
        for (int i = 0; i < snapshots; ++i) {
            write_file(dir / "a.txt", "change " + std::to_string(i) + "\n");
            // A failed ASSERT leaves only this helper; the calling test carries on with a shorter
            // chain.
            ASSERT_TRUE(git_backup::snapshot(dir.string(), "snap " + std::to_string(i)));
        }
    }

    void have_key() { ASSERT_TRUE(sync_crypto::store_key(sync_crypto::Key{7, 7, 7})); }

    TempHome home_;
    ScopedEnv env_;
    FakeRelay relay_;
    TempDir ws_{"corvane-relay-ws"};
    TempDir other_{"corvane-relay-other"};
};

TEST_F(RelayBackups, TheWorkspaceIdIsMadeOnceAndReadTrimmed) {
    auto id = workspace_id(ws_.path());
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->size(), 24u);
    EXPECT_TRUE(is_hex(*id)) << *id;
    EXPECT_EQ(read_file(ws_ / ".corvane/relay-id"), *id) << "no newline";
    // A second call must read the stored id back and not make another, since the id names the
    // workspace on the relay.
    EXPECT_EQ(workspace_id(ws_.path()).value_or(""), *id);

    // Surrounding blanks are dropped but the letters keep their case: "  ABCdef09\n \t" reads as
    // "ABCdef09".
    write_file(ws_ / ".corvane/relay-id", "  ABCdef09\n \t");
    EXPECT_EQ(workspace_id(ws_.path()).value_or(""), "ABCdef09");
    // A file holding only blanks counts as no id, so a new one is made and written over it.
    write_file(ws_ / ".corvane/relay-id", " \n ");
    auto fresh = workspace_id(ws_.path());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 24u);
    EXPECT_EQ(read_file(ws_ / ".corvane/relay-id"), *fresh);
    // Whatever a stored id holds goes into the relay's paths, so only hex digits are used.
    write_file(ws_ / ".corvane/relay-id", "../other");
    // A stored id that isn't hex is reported and not replaced, unlike a blank one. list_backups
    // hits the same check before it sends a request.
    EXPECT_EQ(workspace_id(ws_.path()).error(), kBadWorkspaceId);
    auto listed = list_backups(ws_.path(), relay_.token());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kBadWorkspaceId);
    EXPECT_TRUE(relay_.requests().empty()) << "nothing sent";
}

TEST_F(RelayBackups, TwoFirstCallsAgreeOnOneId) {
    for (int round = 0; round < 5; ++round) {
        TempDir root{"corvane-relay-race"};
        std::vector<std::string> ids(6);
        std::vector<std::thread> threads;
        // Each thread writes its own slot, so the vector needs no lock as long as it isn't read
        // before the joins.
        for (auto& slot : ids) threads.emplace_back([&slot, &root] { slot = workspace_id(root.path()).value_or("failed"); });
        for (auto& t : threads) t.join();
        for (const auto& id : ids) EXPECT_EQ(id, ids[0]) << round;
        // Also catches the case where all six calls fail: the ids would then agree on "failed",
        // but the file would not hold that word.
        EXPECT_EQ(read_file(root / ".corvane/relay-id"), ids[0]);
        // relay-id must be the sole entry, so a temporary file left by a thread that lost the race
        // would make the count 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / ".corvane"), fs::directory_iterator()), 1) << "no leftovers";
    }
}

TEST_F(RelayBackups, AdoptingTakesHexIdsAndRefusesAnotherWorkspace) {
    struct Case {
        std::string stored;  // "-" for no file
        std::string given;
        std::string error;
        std::string after;
    };
    // A refused id leaves the folder as it was. Both sides are trimmed before they are compared,
    // so a stored "abc123\n" accepts " abc123 ", but case counts: "ABC123" is another workspace. A
    // blank stored file is free to take.
    const Case cases[] = {
        {"-", "  abc123\n", "", "abc123"},
        {"-", "ABCDEF", "", "ABCDEF"},
        {"-", "abcg", std::string(kBadWorkspaceId), "-"},
        {"-", "  ", std::string(kBadWorkspaceId), "-"},
        {"abc123", "abc124", "this folder is already a different workspace", "abc123"},
        {"abc123", "ABC123", "this folder is already a different workspace", "abc123"},
        {"abc123\n", " abc123 ", "", "abc123"},
        {"  ", "beef", "", "beef"},
    };
    for (const auto& c : cases) {
        TempDir root{"corvane-adopt"};
        if (c.stored != "-") {
            fs::create_directories(root / ".corvane");
            write_file(root / ".corvane/relay-id", c.stored);
        }
        auto answer = adopt_workspace(root.path(), c.given);
        EXPECT_EQ(answer ? "" : answer.error(), c.error) << c.given;
        auto file = root / ".corvane/relay-id";
        // A missing file is read as "-", the same mark the table uses, so one comparison covers
        // both outcomes.
        EXPECT_EQ(fs::exists(file) ? read_file(file) : "-", c.after == "-" ? "-" : c.after) << c.given;
    }
}

TEST_F(RelayBackups, NothingHappensWithoutAKeyOrWithoutSnapshots) {
    make_workspace(ws_.path(), 1);
    auto push = push_backup(ws_.path(), relay_.token(), {});
    EXPECT_EQ(push.error(), kNoPhrase);
    auto pull = pull_backup(ws_.path(), relay_.token(), std::nullopt);
    EXPECT_EQ(pull.error(), kNoPhrase);
    EXPECT_FALSE(fs::exists(ws_ / ".corvane/relay-id")) << "no id is made before the key is known";
    EXPECT_TRUE(relay_.requests().empty());

    have_key();
    // One folder is a repository without a backup ref, the other no repository at all; both must
    // give the same message.
    git(other_.path(), {"init", "-q"});
    TempDir plain{"corvane-relay-plain"};
    for (const auto& root : {other_.path(), plain.path()}) {
        auto refused = push_backup(root, relay_.token(), {});
        ASSERT_FALSE(refused) << root;
        EXPECT_EQ(refused.error(), "this workspace has no backup snapshots yet");
    }
    EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(RelayBackups, PushListAndPullCarryTheChainToAnotherFolder) {
    make_workspace(ws_.path(), 12);
    have_key();
    // The fallback holds one entry, so an error gives size 1 and fails the check; an empty
    // fallback would hide it.
    EXPECT_EQ(list_backups(ws_.path(), relay_.token()).value_or(std::vector<RemoteSnap>{{9, 9, 9}}).size(), 0u)
        << "a 404 on the list is an empty list";
    std::vector<UploadProgress> events;
    auto pushed = push_backup(ws_.path(), relay_.token(), [&](const UploadProgress& p) { events.push_back(p); });
    ASSERT_TRUE(pushed) << pushed.error();
    auto id = *workspace_id(ws_.path());
    EXPECT_EQ(pushed->workspaceId, id);
    EXPECT_EQ(pushed->version, 1u);
    EXPECT_EQ(pushed->dropped, 0u);
    auto stored = relay_.blob(id, "backup", 1);
    EXPECT_EQ(pushed->bytes, stored.size());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "backup");
    EXPECT_EQ(events.back().sentBytes, stored.size());

    // What went up is a sealed, complete bundle: git verifies it on its own.
    auto bundle_bytes = sync_crypto::open(stored);
    ASSERT_TRUE(bundle_bytes) << bundle_bytes.error();
    // Sealing adds a fixed number of bytes and the reported size is the sealed one, not that of
    // the bundle inside.
    EXPECT_EQ(pushed->bytes, bundle_bytes->size() + sync_crypto::kSealOverhead);
    TempDir check;
    write_file(check / "b.bundle", *bundle_bytes);
    // Verifying needs a repository to check against. This one is empty, so a bundle that relied on
    // earlier commits would be refused.
    git(check.path(), {"init", "-q"});
    // list-heads prints a 40-digit commit id, a space and the ref name, so the name starts at
    // offset 41.
    EXPECT_EQ(git(check.path(), {"bundle", "list-heads", (check / "b.bundle").string()}).substr(41), git_backup::kBackupRef);
    EXPECT_EQ(git(check.path(), {"bundle", "verify", "-q", (check / "b.bundle").string()}).find("git failed"), std::string::npos);

    auto listed = list_backups(ws_.path(), relay_.token());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].version, 1u);
    EXPECT_EQ((*listed)[0].bytes, stored.size());
    auto all = list_workspaces(relay_.token());
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].id, id);
    EXPECT_EQ((*all)[0].versions, 1u);

    // A second machine's folder adopts the id and pulls.
    git(other_.path(), {"init", "-q"});
    ASSERT_TRUE(adopt_workspace(other_.path(), id));
    auto count = pull_backup(other_.path(), relay_.token(), std::nullopt);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 12u);
    // A commit id covers its parents, so equal tips mean that the whole chain arrived unchanged.
    EXPECT_EQ(git(other_.path(), {"rev-parse", git_backup::kBackupRef}), git(ws_.path(), {"rev-parse", git_backup::kBackupRef}));
    // Without a version the pull asks for "latest"; with one, as further down, the number ends the
    // path.
    EXPECT_EQ(relay_.requests().back()["path"], "/v1/ws/" + id + "/backup/latest");
    EXPECT_FALSE(fs::exists(other_ / "a.txt")) << "working files are not touched";

    // Pulling an older chain over newer local snapshots keeps them reachable.
    write_file(ws_ / "a.txt", "newest\n");
    auto newest = git_backup::snapshot(ws_.path().string(), "newest");
    // The outer test says the call worked, the inner one that a snapshot was really made; the
    // commit id lies beneath both.
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ(pull_backup(ws_.path(), relay_.token(), 1).value_or(0), 12u);
    EXPECT_EQ(relay_.requests().back()["path"], "/v1/ws/" + id + "/backup/1");
    // The pull moves the backup ref back to version 1, so the former tip has to be kept under a
    // second ref or nothing would name it.
    EXPECT_EQ(git(ws_.path(), {"rev-parse", "refs/corvane/backup-prev"}), **newest);

    auto missing = pull_backup(ws_.path(), relay_.token(), 7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "relay pull: the relay holds nothing for this workspace under your account");
    EXPECT_EQ(relay_.requests().back()["path"], "/v1/ws/" + id + "/backup/7");
}

TEST_F(RelayBackups, AForeignOrAlteredBlobChangesNothing) {
    make_workspace(ws_.path(), 2);
    have_key();
    auto id = *workspace_id(ws_.path());
    auto head = git(ws_.path(), {"rev-parse", git_backup::kBackupRef});
    auto good = *sync_crypto::seal("not even a bundle");
    auto altered = good;
    // Flips a single bit and keeps the length, so only the seal's own integrity check can notice.
    altered[20] = static_cast<char>(altered[20] ^ 4);
    // A blob sealed with another key gives the same error as a damaged one.
    auto foreign = *sync_crypto::seal_with(sync_crypto::Key{1}, "x");
    struct Case {
        std::string blob;
        std::string error;
    };
    const Case cases[] = {
        {altered, std::string(sync_crypto::kCannotOpen)},
        {foreign, std::string(sync_crypto::kCannotOpen)},
        {good.substr(0, 27), std::string(sync_crypto::kTooShort)},
        {"", std::string(sync_crypto::kTooShort)},
    };
    int version = 0;
    for (const auto& c : cases) {
        relay_.put_blob(id, "backup", ++version, c.blob);
        // The version is named, so each round pulls the blob it has just stored.
        auto pulled = pull_backup(ws_.path(), relay_.token(), version);
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error(), c.error);
        EXPECT_EQ(git(ws_.path(), {"rev-parse", git_backup::kBackupRef}), head);
        // With -q a missing ref fails silently, which the helper turns into "git failed: ". A
        // refused blob must neither move the backup ref nor create the one for the former tip.
        EXPECT_TRUE(git(ws_.path(), {"rev-parse", "--verify", "-q", "refs/corvane/backup-prev"}).starts_with("git failed"));
    }
}

TEST_F(RelayBackups, ThePushAnswerReadsTheRelaysNumbersLeniently) {
    make_workspace(ws_.path(), 1);
    have_key();
    auto id = *workspace_id(ws_.path());
    struct Case {
        json answer;
        std::uint64_t version, dropped;
    };
    // An odd answer doesn't fail a push that the relay accepted. A missing, negative or
    // non-numeric field becomes 0, field by field: version 5 survives beside a dropped of -1, and
    // an array gives 0 for both.
    const Case cases[] = {
        {{{"dropped", 2}}, 0, 2},
        {{{"version", 5}, {"dropped", -1}}, 5, 0},
        {{{"version", "6"}}, 0, 0},
        {json::array(), 0, 0},
    };
    for (const auto& c : cases) {
        relay_.force(json::array({{{"method", "PUT"}, {"path", "/v1/ws/" + id + "/backup"}, {"json", c.answer}}}));
        auto pushed = push_backup(ws_.path(), relay_.token(), {});
        ASSERT_TRUE(pushed) << pushed.error();
        EXPECT_EQ(pushed->version, c.version) << c.answer.dump();
        EXPECT_EQ(pushed->dropped, c.dropped) << c.answer.dump();
        // The 16 characters run up to the opening quote of the value, so this pins workspaceId as
        // the first key and as a string.
        EXPECT_EQ(write_record(*pushed).dump().substr(0, 16), R"({"workspaceId":")");
    }
    // The rule names no method and matches any path, so one reply serves all three calls; only the
    // label in front of the error differs.
    relay_.force(json::array({{{"path", ".*"}, {"status", 401}, {"json", {{"detail", "sign in again"}}}}}));
    EXPECT_EQ(list_workspaces(relay_.token()).error(), "relay workspaces: HTTP 401 sign in again");
    EXPECT_EQ(list_backups(ws_.path(), relay_.token()).error(), "relay list: HTTP 401 sign in again");
    EXPECT_EQ(pull_backup(ws_.path(), relay_.token(), std::nullopt).error(), "relay pull: HTTP 401 sign in again");
    // A 200 whose body isn't JSON is still an error, with "json" added to the label. Only the
    // start is compared because the rest is the parser's own wording.
    relay_.force(json::array({{{"path", ".*"}, {"status", 200}, {"body", "<html>"}}}));
    EXPECT_TRUE(list_workspaces(relay_.token()).error().starts_with("relay workspaces json: "));
    EXPECT_TRUE(list_backups(ws_.path(), relay_.token()).error().starts_with("relay list json: "));
}

}  // namespace
}  // namespace corvane::relay
