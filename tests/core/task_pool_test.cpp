#include "core/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A gate tasks wait on, so a test decides when they finish.
struct Gate {
    std::promise<void> open_promise;
    std::shared_future<void> opened = open_promise.get_future().share();
    void open() { open_promise.set_value(); }
};

TEST(TaskPool, StartsNoThreadUntilWorkArrives) {
    TaskPool pool(16);
    EXPECT_EQ(pool.threads_started(), 0u);
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pool.threads_started(), 1u);
}

TEST(TaskPool, ReusesAnIdleThreadAndGrowsOnlyWhenAllAreBusy) {
    // Declared before the pool, so they outlive the threads that are still leaving the gate when
    // the test ends (the pool joins them in its destructor).
    Gate gate;
    std::atomic<int> running{0};
    TaskPool pool(16);
    for (int i = 0; i < 5; ++i) {
        std::promise<void> ran;
        pool.post([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
        // Let the thread get back to waiting before the next task arrives.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(pool.threads_started(), 1u);

    for (int i = 0; i < 3; ++i) pool.post([&] { ++running; gate.opened.wait(); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (running < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running, 3);  // three blocked tasks run side by side
    EXPECT_EQ(pool.threads_started(), 3u);
    gate.open();
}

TEST(TaskPool, NeverExceedsItsCapAndQueuesTheRest) {
    std::atomic<int> done{0};
    std::atomic<int> running{0};  // outlives the pool, whose destructor runs the queued tasks
    Gate gate;
    {
        TaskPool pool(2);
        for (int i = 0; i < 5; ++i) pool.post([&] { ++running; gate.opened.wait(); ++done; });
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(running, 2);
        EXPECT_EQ(pool.threads_started(), 2u);
        gate.open();
        // Leaving the scope runs what is still queued before joining.
    }
    EXPECT_EQ(done, 5);
}

TEST(TaskPool, ATaskThatThrowsLeavesTheThreadWorking) {
    TaskPool pool(1);
    pool.post([] { throw std::runtime_error("boom"); });
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pool.threads_started(), 1u);
}

}  // namespace
}  // namespace corvane
