/*
 * Tests who may control the browser, the AI or the person, as decided by ControlArbiter. The
 * fixture supplies the clock and records what is published, so tests move time by hand and compare
 * the published JSON. A request by the AI answers 0 when granted, 1 when a stop by the person is
 * pending and 2 while the person holds control.
 */
#include "features/browser/control.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::browser {
namespace {

using namespace std::chrono_literals;

struct Arbitration : ::testing::Test {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::string> published;
    // Both callbacks refer to the fixture, so a change to `now` takes effect at the arbiter's next
    // reading of the clock.
    ControlArbiter arbiter{[this] { return now; },
                           [this](const AppHandle&, const Control& c) { published.push_back(control_json(c).dump()); }};
    AppHandle app;
};

TEST_F(Arbitration, AFreshRecordIsIdleAndPublishesNothing) {
    EXPECT_EQ(control_json(arbiter.get()).dump(), R"({"owner":"idle","task":"","ai_waiting":false})");
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(arbiter.human_may_act());
}

TEST_F(Arbitration, AGrantAndItsReleaseArePublishedOnceEach) {
    EXPECT_EQ(arbiter.ai_acquire(app, "클릭하는 중"), 0);
    EXPECT_FALSE(arbiter.human_may_act());
    // The grant has already been published, so announcing an unchanged state adds nothing; the
    // same holds after the release.
    arbiter.announce(app);
    arbiter.ai_release(app);
    arbiter.announce(app);
    EXPECT_EQ(published, (std::vector<std::string>{R"({"owner":"ai","task":"클릭하는 중","ai_waiting":false})",
                                                   R"({"owner":"idle","task":"","ai_waiting":false})"}));
}

TEST_F(Arbitration, AnEmptyLabelKeepsTheStoredOne) {
    arbiter.ai_acquire(app, "입력하는 중");
    arbiter.ai_acquire(app, "");
    EXPECT_EQ(arbiter.get().task, "입력하는 중");
}

TEST_F(Arbitration, TheLeaseLapsesAtSixtyWholeSeconds) {
    arbiter.ai_acquire(app, "클릭하는 중");
    // At 59.999 seconds the lease still holds; one millisecond later, at exactly 60, it is over.
    now += 59s + 999ms;
    EXPECT_FALSE(arbiter.human_may_act());
    now += 1ms;
    EXPECT_TRUE(arbiter.human_may_act());
    EXPECT_EQ(arbiter.get().owner, ControlOwner::idle);
    EXPECT_EQ(arbiter.get().task, "");
}

TEST_F(Arbitration, ARenewedLeaseCountsFromTheRenewal) {
    arbiter.ai_acquire(app, "a");
    now += 50s;
    arbiter.ai_acquire(app, "b");
    // This is 100 seconds after the first grant but only 50 after the second, which is the one
    // that counts.
    now += 50s;
    EXPECT_FALSE(arbiter.human_may_act());
}

TEST_F(Arbitration, TheHumanHoldMakesTheAiWaitUntilAGrantClearsIt) {
    arbiter.human_take(app);
    EXPECT_EQ(arbiter.ai_acquire(app, "클릭하는 중"), 2);
    EXPECT_TRUE(arbiter.get().ai_waiting);
    arbiter.ai_release(app);  // never gives back a human's hold
    EXPECT_EQ(arbiter.get().owner, ControlOwner::human);
    arbiter.human_release(app);
    EXPECT_EQ(arbiter.get().owner, ControlOwner::idle);
    // The note that the AI is waiting outlives the person's release and goes only with the next
    // grant.
    EXPECT_TRUE(arbiter.get().ai_waiting);
    EXPECT_EQ(arbiter.ai_acquire(app, "x"), 0);
    EXPECT_FALSE(arbiter.get().ai_waiting);
}

TEST_F(Arbitration, AStopIsSeenByTheNextRequestOnly) {
    arbiter.ai_acquire(app, "작업");
    arbiter.human_cancel_ai(app);
    EXPECT_EQ(arbiter.get().task, "작업");  // kept, so the person sees what was stopped
    arbiter.human_release(app);
    // The stop is reported once even though the person has let go, and reporting it uses it up.
    EXPECT_EQ(arbiter.ai_acquire(app, "x"), 1);
    EXPECT_EQ(arbiter.ai_acquire(app, "x"), 0);
    arbiter.human_cancel_ai(app);
    EXPECT_EQ(arbiter.ai_acquire(app, "x"), 1);
    EXPECT_EQ(arbiter.ai_acquire(app, "x"), 2);  // the person still holds it
}

TEST_F(Arbitration, ALapseBecomesVisibleAtTheNextAnnouncement) {
    arbiter.ai_acquire(app, "t");
    now += 61s;
    arbiter.announce(app);
    arbiter.announce(app);
    // One is the grant and one the lapse; the second announcement finds nothing new.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published.back(), R"({"owner":"idle","task":"","ai_waiting":false})");
}

}  // namespace
}  // namespace corvane::browser
