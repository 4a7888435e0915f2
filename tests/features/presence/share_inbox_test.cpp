/*
 * Checks the watcher that polls an inbox folder and announces new files, along with the filter
 * that decides which names count. Announcements come from the watcher's own thread, so the tests
 * gather them in a locked collector and wait on it. At most one watcher stays running, and windows
 * ask for it by name: it ends when the last of them leaves or when it is stopped outright. That
 * state outlives a test, so the watcher tests wait for the thread count to reach zero before they
 * finish.
 */
#include "features/presence/presence.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::presence {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using corvane::testing::write_file;

TEST(ShareInboxCandidate, KeepsProtocolFilesAndPartialDownloadsOut) {
    TempDir inbox("corvane-share-names");
    struct Case {
        const char* name;
        bool candidate;
    };
    // Case is ignored throughout. A plain "notes.json" passes, so it is the protocol endings and
    // the roster names that are kept out, not JSON as such.
    const Case cases[] = {
        {"voice_phone.m4a", true},
        {"Photo.JPG", true},
        {"notes.json", true},
        {"Photo.JPG.Partial", false},
        {"clip.crdownload", false},
        {"a.TMP", false},
        {"b.icloud", false},
        {"c.download", false},
        {".hidden.m4a", false},
        {".s.job.json", false},
        {"RESULTS.REQUEST.JSON", false},
        {"from-desktop.request.json", false},
        {"roster.request.json", false},
        {"ping.request.json", false},
        {"roster.desk-2.json", false},
        {"memo.m4a.corvane.json", false},
        {"MEMO.CORVANE.JSON", false},
        {"ÉTÉ.PARTIAL", false},  // lower-cased beyond ASCII before the test
        {"été.m4a", true},
    };
    for (const auto& c : cases) {
        // The file has to exist: a missing one would be turned down for that reason, and the
        // negative rows would pass without testing the name.
        write_file(inbox / c.name, "x");
        auto name = share_inbox_candidate(inbox / c.name);
        EXPECT_EQ(name.has_value(), c.candidate) << c.name;
        if (name) {
            // Lower-casing serves the comparison only; the name comes back as it is on disk.
            EXPECT_EQ(*name, c.name);
        }
    }
    // The name alone would pass, so the refusal comes from the entry being a folder.
    std::filesystem::create_directories(inbox / "folder.m4a");
    EXPECT_FALSE(share_inbox_candidate(inbox / "folder.m4a"));
    std::filesystem::create_symlink(inbox / "nowhere", inbox / "broken.m4a");
    EXPECT_FALSE(share_inbox_candidate(inbox / "broken.m4a"));
    // A link to a regular file counts, and is reported under its own name, not its target's.
    std::filesystem::create_symlink(inbox / "voice_phone.m4a", inbox / "linked.m4a");
    EXPECT_EQ(share_inbox_candidate(inbox / "linked.m4a"), "linked.m4a");
}

// Carries payloads from the watcher's thread to the test's thread. The sink captures this object's
// address, so the object must outlive the watcher; the tests therefore stop the watcher and wait
// for its thread before leaving scope.
class Announcements {
public:
    std::function<void(const json&)> sink() {
        return [this](const json& payload) {
            std::lock_guard lock(mutex_);
            seen_.push_back(payload);
            changed_.notify_all();
        };
    }
    // Waits (generously) for at least `count` announcements.
    std::vector<json> wait_for(size_t count, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock before sleeping, so an announcement that came
        // earlier is not missed. After a timeout the shorter list is returned, so callers must
        // assert the size before they index.
        changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
        return seen_;
    }
    // A copy taken without waiting, for showing that nothing further has arrived.
    std::vector<json> now() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> seen_;
};

// A stopped or replaced watcher's thread may take a moment to end, so its count is polled, not
// read once. The steady clock keeps the limit independent of changes to the system time.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ShareInbox, AnnouncesEachNewFileOnceAndNeverTheOnesThereAtStart) {
    TempDir inbox("corvane-share");
    // Present before the watch begins, so it belongs to what the watcher takes as known.
    write_file(inbox / "old.m4a", "x");
    Announcements heard;
    ASSERT_TRUE(share_inbox_watch(inbox.path(), heard.sink(), 50ms));
    write_file(inbox / "skip.partial", "x");
    write_file(inbox / "voice_phone.m4a", "x");
    auto seen = heard.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (json{{"path", (inbox / "voice_phone.m4a").string()}, {"filename", "voice_phone.m4a"}}));

    // Gone and back under the same name: this watcher saw it already. A new name still comes,
    // after the polls that would have repeated the old one.
    std::filesystem::remove(inbox / "voice_phone.m4a");
    // Four poll intervals, time for the watcher to see the folder without the file. Had it
    // forgotten the name at that point, the file's return would be announced again and the later
    // count would be three.
    std::this_thread::sleep_for(200ms);
    write_file(inbox / "voice_phone.m4a", "y");
    std::this_thread::sleep_for(200ms);
    write_file(inbox / "second.jpg", "x");
    seen = heard.wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].at("filename"), "second.jpg");
    // Six more intervals in which a late repeat would show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(heard.now().size(), 2u);
    share_inbox_stop();
    EXPECT_TRUE(wait_until([] { return share_inbox_threads() == 0; }));
}

TEST(ShareInbox, AFailedStartLeavesTheRunningWatcherAlone) {
    TempDir inbox("corvane-share-keep");
    Announcements heard;
    ASSERT_TRUE(share_inbox_watch(inbox.path(), heard.sink(), 50ms));

    // A missing folder is reported as one that did not respond, so this call may take about three
    // seconds. It gets no sink because no watcher should start.
    auto missing = share_inbox_watch(inbox / "missing", nullptr, 50ms);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Inbox path did not respond within 3 s: " + (inbox / "missing").string());
    TempDir elsewhere("corvane-share-file");
    write_file(elsewhere / "plain.txt", "x");
    auto file = share_inbox_watch(elsewhere / "plain.txt", nullptr, 50ms);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Inbox path is not a directory: " + (elsewhere / "plain.txt").string());

    // Only the first watcher has a sink, so hearing of this file proves that both failed calls
    // left it running: the new path is checked before the old watcher is given up.
    write_file(inbox / "after.m4a", "x");
    auto seen = heard.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("filename"), "after.m4a");
    share_inbox_stop();
    EXPECT_TRUE(wait_until([] { return share_inbox_threads() == 0; }));
}

TEST(ShareInbox, ARestartLeavesOneWatcherAndStopWithoutOneIsFine) {
    share_inbox_stop();
    TempDir first("corvane-share-a");
    TempDir second("corvane-share-b");
    Announcements a, b;
    ASSERT_TRUE(share_inbox_watch(first.path(), a.sink(), 50ms));
    ASSERT_TRUE(share_inbox_watch(second.path(), b.sink(), 50ms));
    // The replaced thread may still be winding down when the second start returns.
    EXPECT_TRUE(wait_until([] { return share_inbox_threads() == 1; }));
    // Written first, so the old watcher, if still polling, would have had the chance to report it
    // while the test waits on the other folder.
    write_file(first / "to-first.m4a", "x");
    write_file(second / "to-second.m4a", "x");
    auto seen = b.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("filename"), "to-second.m4a");
    EXPECT_TRUE(a.now().empty());
    share_inbox_stop();
    EXPECT_TRUE(wait_until([] { return share_inbox_threads() == 0; }));
    share_inbox_stop();
}

// One watcher serves every window: a window that stops asking (or closes) leaves it running for
// the others, whichever of them leaves first.
TEST(ShareInbox, RunsWhileAnyWindowStillAsksForIt) {
    struct Case {
        const char* first_to_leave;
        const char* last_to_leave;
    };
    const Case cases[] = {{"main-2", "main"}, {"main", "main-2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_to_leave);
        // Each row needs a start with no window registered and no thread left over.
        share_inbox_stop();
        ASSERT_TRUE(wait_until([] { return share_inbox_threads() == 0; }));
        TempDir inbox("corvane-share-windows");
        Announcements heard, joined;
        ASSERT_TRUE(share_inbox_watch(inbox.path(), heard.sink(), 50ms, "main"));
        write_file(inbox / "before-join.m4a", "x");
        ASSERT_EQ(heard.wait_for(1).size(), 1u);
        // The second window joins the running watcher: still one thread, and what it announced
        // is not announced again.
        ASSERT_TRUE(share_inbox_watch(inbox.path(), joined.sink(), 50ms, "main-2"));
        EXPECT_EQ(share_inbox_threads(), 1);

        share_inbox_stop_for(c.first_to_leave);
        // A name that never asked must not count as a departure. If leaving merely lowered a
        // number, this call would take it from one to zero and stop the watcher too early.
        share_inbox_stop_for("never-asked");
        write_file(inbox / "after-one-left.m4a", "x");
        auto seen = heard.wait_for(2);
        ASSERT_EQ(seen.size(), 2u) << "a window still asks";
        EXPECT_EQ(seen[1].at("filename"), "after-one-left.m4a");

        share_inbox_stop_for(c.last_to_leave);
        EXPECT_TRUE(wait_until([] { return share_inbox_threads() == 0; })) << "the last window stopped it";
        // Read after the thread has ended, so nothing can be added behind the check.
        EXPECT_EQ(heard.now().size(), 2u);
        EXPECT_TRUE(joined.now().empty());
    }
}

TEST(ShareInbox, AnotherFolderReplacesTheWatcherAndAFailedStartAsksForNothing) {
    share_inbox_stop();
    ASSERT_TRUE(wait_until([] { return share_inbox_threads() == 0; }));
    TempDir first("corvane-share-old");
    TempDir second("corvane-share-new");
    Announcements a, b;
    ASSERT_TRUE(share_inbox_watch(first.path(), a.sink(), 50ms, "main"));
    // Unlike joining the same folder, another path makes this call's sink the one that hears of
    // files.
    ASSERT_TRUE(share_inbox_watch(second.path(), b.sink(), 50ms, "main-2"));
    EXPECT_TRUE(wait_until([] { return share_inbox_threads() == 1; }));
    // A window whose start failed does not keep the watcher alive.
    ASSERT_FALSE(share_inbox_watch(second / "missing", nullptr, 50ms, "main-3"));

    // Both windows asked before the replacement; the new folder's watcher runs until both left.
    share_inbox_stop_for("main");
    // Written once "main" has left, so its announcement shows that "main-2" alone is enough.
    write_file(second / "to-new.m4a", "x");
    auto seen = b.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("filename"), "to-new.m4a");
    // If the failed start had registered "main-3", one name would remain and the thread count
    // would never reach zero.
    share_inbox_stop_for("main-2");
    EXPECT_TRUE(wait_until([] { return share_inbox_threads() == 0; }));
    EXPECT_TRUE(a.now().empty());
}

}  // namespace
}  // namespace corvane::presence
