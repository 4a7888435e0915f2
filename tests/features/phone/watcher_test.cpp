/*
 * Checks the watcher that finds job files in the inbox and hands them on. One watch_pass reads the
 * folder: a pending job for this node is announced, or, if it is terminal input, typed into a
 * session with the outcome written back to its file. WatchState remembers the files already
 * handled, so a later pass leaves them alone. The thread tests run such passes at a short interval
 * and check how starting, replacing and stopping behave; a Recorder stands in for the services and
 * is locked, since the watcher thread fills it while the test reads.
 */
#include "features/phone/phone.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace corvane::phone {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

// Records what a watcher pass hands on.
struct Recorder {
    std::mutex mutex;
    std::vector<json> announced;
    std::vector<std::pair<uint64_t, std::string>> typed;
    // 3 takes input. 7 is offered too, but type_into fails for it, so a refusal by the watcher and
    // a failure of the service can be tested apart.
    std::vector<uint64_t> offered{3, 7};

    // The lambdas hold this, so a watcher using them has to be stopped before the Recorder goes.
    WatchServices services() {
        WatchServices s;
        s.announce = [this](const json& payload) {
            std::lock_guard lock(mutex);
            announced.push_back(payload);
        };
        s.type_into = [this](uint64_t id, std::string_view bytes) -> Result<void> {
            std::lock_guard lock(mutex);
            if (id == 7) return fail("no terminal session");
            // bytes is a view, so its text is copied to outlast the call.
            typed.emplace_back(id, std::string(bytes));
            return ok();
        };
        s.session_published = [this](uint64_t id) {
            return std::find(offered.begin(), offered.end(), id) != offered.end();
        };
        return s;
    }
    // For tests that poll while the watcher thread runs; the vector itself may be read directly
    // only when watch_pass runs on the test's own thread.
    size_t announced_count() {
        std::lock_guard lock(mutex);
        return announced.size();
    }
};

// Extra keys are set last, so a case can replace hub or status as well as add keys.
json job(std::string stem, json extra = json::object()) {
    json value{{"hub", "me"}, {"status", "pending"}, {"stem", stem}};
    for (auto& [k, v] : extra.items()) value[k] = v;
    return value;
}

TEST(JobFileName, NeedsALeadingDotAndTheSuffix) {
    struct Case {
        std::string name;
        bool ok;
    };
    // ".job.json" passes, because its one dot serves as the leading dot and as the start of the
    // suffix. A name with more after the suffix fails, and so does one that is not valid UTF-8.
    const Case cases[] = {{".a.job.json", true}, {".job.json", true},  {"x.job.json", false},
                          {".x.job.json.tmp", false}, {"job.json", false}, {".\xff.job.json", false}};
    for (const auto& c : cases) EXPECT_EQ(is_job_file_name(c.name), c.ok) << c.name;
}

TEST(WatchPass, AnnouncesEachPendingJobForThisNodeOnce) {
    TempDir inbox("corvane-phone-watch");
    // The op is a number and not a string, so it is announced as "recording".
    write_file(inbox / ".a.job.json", job("a", {{"op", 7}, {"requester", "phone"}, {"sourceFile", "/x.m4a"}}).dump());
    write_file(inbox / ".other.job.json", job("other", {{"hub", "someone-else"}}).dump());
    write_file(inbox / ".done.job.json", job("done", {{"status", "done"}}).dump());
    // The file name is fine here, but the stem inside contains a slash, and such a stem is not
    // announced.
    write_file(inbox / ".slash.job.json", job("a/b").dump());
    write_file(inbox / ".empty.job.json", job("").dump());
    // JSON cut off in the middle, as from a file still being written. It is skipped and not marked
    // as handled, so it gets its chance once complete.
    write_file(inbox / ".half.job.json", "{\"hub\":\"me\"");
    write_file(inbox / "plain.job.json", job("plain").dump());
    Recorder recorder;
    WatchState state{inbox.path(), "me", {}};
    watch_pass(state, recorder.services());
    ASSERT_EQ(recorder.announced.size(), 1u);
    // Text keys that the job lacks are announced as empty strings, so the receiver finds the same
    // set of keys each time.
    EXPECT_EQ(recorder.announced[0], json({{"stem", "a"},
                                           {"op", "recording"},
                                           {"sourceFile", "/x.m4a"},
                                           {"targetWorkspace", ""},
                                           {"workspaceRoot", ""},
                                           {"text", ""},
                                           {"requester", "phone"},
                                           {"inboxPath", inbox.path().string()}}));
    EXPECT_EQ(state.handled, std::vector<std::string>{".a.job.json"});

    // Skipped files are looked at again; a handled one never is.
    write_file(inbox / ".half.job.json", job("half").dump());
    write_file(inbox / ".done.job.json", job("done").dump());
    watch_pass(state, recorder.services());
    ASSERT_EQ(recorder.announced.size(), 3u);
    // Sorted before comparing, because a folder is listed in no fixed order.
    std::vector<std::string> stems{recorder.announced[1]["stem"], recorder.announced[2]["stem"]};
    std::sort(stems.begin(), stems.end());
    EXPECT_EQ(stems, (std::vector<std::string>{"done", "half"}));

    // A new watcher's memory starts empty.
    WatchState fresh{inbox.path(), "me", {}};
    watch_pass(fresh, recorder.services());
    // Three from before plus a, half and done again: announcing a job does not change its status
    // on disk, so a fresh memory finds them still pending.
    EXPECT_EQ(recorder.announced.size(), 6u);
}

TEST(WatchPass, TypesTerminalInputOnlyIntoOfferedSessions) {
    TempDir inbox("corvane-phone-term");
    struct Case {
        const char* stem;
        json extra;
        std::string status, detail;  // detail: the error, or the typed bytes
    };
    // A carriage return is added to the text, so a job without text just presses Enter. Session 4
    // is refused before type_into, while 7 gets that far and fails; both end with the same error.
    const Case cases[] = {
        {"ok", {{"sessionId", 3}, {"text", "ls -l"}}, "done", "ls -l\r"},
        {"notext", {{"sessionId", 3}}, "done", "\r"},
        {"string", {{"sessionId", "3"}}, "error", "no sessionId"},
        {"negative", {{"sessionId", -1}}, "error", "no sessionId"},
        {"fraction", {{"sessionId", 1.5}}, "error", "no sessionId"},
        {"missing", json::object(), "error", "no sessionId"},
        {"unoffered", {{"sessionId", 4}, {"text", "rm -rf ~"}}, "error", "no terminal session"},
        {"failing", {{"sessionId", 7}}, "error", "no terminal session"},
    };
    for (const auto& c : cases) {
        json extra = c.extra;
        extra["op"] = "terminal_input";
        write_file(inbox / (std::string(".") + c.stem + ".job.json"), job(c.stem, extra).dump());
    }
    Recorder recorder;
    WatchState state{inbox.path(), "me", {}};
    watch_pass(state, recorder.services());
    EXPECT_TRUE(recorder.announced.empty()) << "terminal input is no announcement";
    for (const auto& c : cases) {
        const json after = json::parse(read_file(inbox / (std::string(".") + c.stem + ".job.json")));
        EXPECT_EQ(after["status"], c.status) << c.stem;
        if (c.status == "done") {
            EXPECT_EQ(after["commandResult"], "delivered to terminal") << c.stem;
            bool found = false;
            // Looks through everything typed, as the order in which the pass met the files is not
            // fixed.
            for (auto& [id, bytes] : recorder.typed) found = found || bytes == c.detail;
            EXPECT_TRUE(found) << c.stem;
        } else {
            EXPECT_EQ(after["error"], c.detail) << c.stem;
        }
    }
    EXPECT_EQ(recorder.typed.size(), 2u) << "only the offered session 3 was typed into";
}

// Waits up to `limit` for `done`, looking every 20 ms.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return done();
}

TEST(Watcher, AStartReplacesTheRunningWatcherAndStopEndsIt) {
    TempDir inbox("corvane-phone-thread");
    // The watcher takes its node id from here; it has to match the hub that job() writes, or
    // nothing would be announced.
    ScopedEnv env("CORVANE_NODE_ID", "me");
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    ASSERT_TRUE(start_watcher(inbox.path(), first->services(), std::chrono::milliseconds(50)));
    write_file(inbox / ".j1.job.json", job("j1").dump());
    ASSERT_TRUE(eventually([&] { return first->announced_count() == 1; }));

    ASSERT_TRUE(start_watcher(inbox.path(), second->services(), std::chrono::milliseconds(50)));
    // The new watcher announces the still-pending job once more.
    ASSERT_TRUE(eventually([&] { return second->announced_count() == 1; }));
    write_file(inbox / ".j2.job.json", job("j2").dump());
    ASSERT_TRUE(eventually([&] { return second->announced_count() == 2; }));
    // Looked at after the second watcher has seen j2, so the first one had its chance to announce
    // it and did not.
    EXPECT_EQ(first->announced_count(), 1u) << "the replaced watcher is gone";

    stop_watcher();
    stop_watcher();  // nothing running: no effect
    // A job written after the stop stays unannounced; the stop wakes the watcher at once, so
    // many intervals go by in this wait.
    write_file(inbox / ".j3.job.json", job("j3").dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(second->announced_count(), 2u);
}

TEST(Watcher, RunsWhileAnyWindowStillAsksForIt) {
    TempDir inbox("corvane-phone-windows");
    ScopedEnv env("CORVANE_NODE_ID", "me");
    auto recorder = std::make_shared<Recorder>();
    // The last argument names the window that asks. Both starts come before a job exists, so the
    // replaced watcher has announced nothing and the count of 1 below stays exact.
    ASSERT_TRUE(start_watcher(inbox.path(), recorder->services(), std::chrono::milliseconds(50), "main"));
    ASSERT_TRUE(start_watcher(inbox.path(), recorder->services(), std::chrono::milliseconds(50), "main-2"));
    stop_watcher_for("main-2");
    // A window that never asked must not take away the request of another.
    stop_watcher_for("never-asked");
    write_file(inbox / ".w1.job.json", job("w1").dump());
    ASSERT_TRUE(eventually([&] { return recorder->announced_count() == 1; })) << "main still asks";
    stop_watcher_for("main");
    write_file(inbox / ".w2.job.json", job("w2").dump());
    // Ten intervals of 50 ms, time enough for a watcher still running to find w2.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(recorder->announced_count(), 1u) << "the last window stopped it";
}

TEST(PhoneJobClaim, HoldsAStemUntilItGoes) {
    auto claim = claim_stem("s1");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(claim_stem("s1"));
    // This claim is a temporary and is given up at the end of the statement; it shows that stems
    // do not block each other.
    EXPECT_TRUE(claim_stem("s2"));
    // Destroying the claim frees the stem, so no separate release call is needed.
    claim.reset();
    EXPECT_TRUE(claim_stem("s1"));
}

}  // namespace
}  // namespace corvane::phone
