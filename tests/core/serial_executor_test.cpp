#include "core/serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(SerialExecutor, TasksFromManyThreadsRunOneAtATimeInEachPostersOrder) {
    constexpr int posters = 6;
    constexpr int per_poster = 200;
    // Written only by tasks: with one task at a time they need no lock of their own, and the
    // thread sanitizer reports any two tasks that ever overlap.
    std::vector<std::vector<int>> seen(posters);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> last_ran;
    std::atomic<int> remaining{posters * per_poster};
    {
        SerialExecutor executor("serial-test");
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < per_poster; ++i) {
                    executor.post([&, p, i] {
                        if (running.fetch_add(1) != 0) overlapped = true;
                        seen[p].push_back(i);
                        running.fetch_sub(1);
                        if (remaining.fetch_sub(1) == 1) last_ran.set_value();
                    });
                }
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(last_ran.get_future().wait_for(60s), std::future_status::ready);
    }
    EXPECT_FALSE(overlapped);
    for (int p = 0; p < posters; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(per_poster)) << "poster " << p;
        for (int i = 0; i < per_poster; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
    }
}

TEST(SerialExecutor, TasksRunOnItsOwnThreadAndAThrowingTaskDoesNotEndIt) {
    SerialExecutor executor("serial-test");
    EXPECT_FALSE(executor.on_this_thread());
    executor.post([] { throw std::runtime_error("boom"); });
    executor.post([] { throw 7; });
    std::promise<bool> inside;
    executor.post([&] { inside.set_value(executor.on_this_thread()); });
    auto answer = inside.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
}

TEST(SerialExecutor, DestroyingItWaitsForTheTaskUnderWayWhileOthersAreQueued) {
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> first_finished{false};
    auto executor = std::make_unique<SerialExecutor>("serial-test");
    executor->post([&] {
        started.set_value();
        released.wait();
        first_finished = true;
    });
    for (int i = 0; i < 50; ++i) executor->post([] {});
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
    // Destroyed on another thread while the first task still runs and the rest wait in the queue.
    std::thread destroyer([&] { executor.reset(); });
    release.set_value();
    destroyer.join();
    EXPECT_TRUE(first_finished);
}

}  // namespace
}  // namespace corvane
