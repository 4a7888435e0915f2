#include "features/mcp/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvane::mcp {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    RateLimiter::Clock reader() {
        return [this] { return now; };
    }
};

// "ok", or the refusal text.
std::string check(RateLimiter& limiter, std::string_view key) {
    auto result = limiter.check(key);
    return result ? "ok" : result.error();
}

int allowed_in_a_row(RateLimiter& limiter, std::string_view key, int attempts) {
    int allowed = 0;
    for (int i = 0; i < attempts; ++i)
        if (limiter.check(key)) ++allowed;
    return allowed;
}

TEST(RateLimiterBuckets, EightAtOnceThenTheNinthIsToldHowLongToWait) {
    FakeClock clock;
    RateLimiter limiter(clock.reader());
    EXPECT_EQ(allowed_in_a_row(limiter, "corvane_capture_viewport", 8), 8);
    EXPECT_EQ(check(limiter, "corvane_capture_viewport"),
              "rate-limited: corvane_capture_viewport burst exhausted. Retry after ~125 ms.");
    clock.now += 1ms;  // 0.008 tokens came back
    EXPECT_EQ(check(limiter, "corvane_capture_viewport"),
              "rate-limited: corvane_capture_viewport burst exhausted. Retry after ~124 ms.");
}

TEST(RateLimiterBuckets, WaitingTheStatedTimeIsEnough) {
    FakeClock clock;
    RateLimiter limiter(clock.reader());
    allowed_in_a_row(limiter, "corvane_capture_rect", 8);
    ASSERT_NE(check(limiter, "corvane_capture_rect"), "ok");
    clock.now += 125ms;
    EXPECT_EQ(check(limiter, "corvane_capture_rect"), "ok");
    EXPECT_NE(check(limiter, "corvane_capture_rect"), "ok");  // that token was the only one
}

TEST(RateLimiterBuckets, EachToolHasItsOwnBudget) {
    FakeClock clock;
    RateLimiter limiter(clock.reader());
    EXPECT_EQ(allowed_in_a_row(limiter, "corvane_capture_viewport", 12), 8);
    EXPECT_EQ(allowed_in_a_row(limiter, "corvane_capture_rect", 12), 8);
}

TEST(RateLimiterBuckets, TheShortestWaitIsTenMilliseconds) {
    FakeClock clock;
    RateLimiter limiter(clock.reader());
    allowed_in_a_row(limiter, "corvane_layout_map", 8);
    clock.now += 118750us;  // 0.95 tokens
    EXPECT_EQ(check(limiter, "corvane_layout_map"),
              "rate-limited: corvane_layout_map burst exhausted. Retry after ~10 ms.");
}

TEST(RateLimiterBuckets, AnIdleBucketRefillsToEightAndNoMore) {
    FakeClock clock;
    RateLimiter limiter(clock.reader());
    allowed_in_a_row(limiter, "corvane_capture_diff", 8);
    clock.now += 10s;
    EXPECT_EQ(allowed_in_a_row(limiter, "corvane_capture_diff", 9), 8);
    EXPECT_EQ(check(limiter, "corvane_capture_diff"),
              "rate-limited: corvane_capture_diff burst exhausted. Retry after ~125 ms.");
}

TEST(RateLimiterBuckets, ARefusedCallTakesNothingAndASteadyPaceIsNeverRefused) {
    FakeClock clock;
    RateLimiter limiter(clock.reader());
    allowed_in_a_row(limiter, "corvane_select_element", 8);
    for (int i = 0; i < 5; ++i) EXPECT_NE(check(limiter, "corvane_select_element"), "ok");
    clock.now += 125ms;  // one token back, whatever the refusals did in between
    EXPECT_EQ(check(limiter, "corvane_select_element"), "ok");

    for (int i = 0; i < 200; ++i) {
        clock.now += 126ms;  // just under eight a second
        ASSERT_EQ(check(limiter, "corvane_select_element"), "ok") << i;
    }
}

TEST(RateLimiterBuckets, AClockThatStepsBackAddsNothing) {
    FakeClock clock;
    RateLimiter limiter(clock.reader());
    allowed_in_a_row(limiter, "corvane_annotation_add", 8);
    clock.now -= 5s;
    EXPECT_EQ(check(limiter, "corvane_annotation_add"),
              "rate-limited: corvane_annotation_add burst exhausted. Retry after ~125 ms.");
}

TEST(RateLimiterBuckets, SimultaneousCallsNeverShareTheLastToken) {
    FakeClock clock;
    RateLimiter limiter(clock.reader());
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i)
                if (limiter.check("corvane_terminal_buffer_get")) ++allowed;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(allowed.load(), 8);
}

}  // namespace
}  // namespace corvane::mcp
