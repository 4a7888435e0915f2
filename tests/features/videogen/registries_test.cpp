#include "features/videogen/registries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::videogen {
namespace registries_test {

TEST(RunRegistries, ASecondRegistrationTakesTheIdOver) {
    auto first = register_cancel(501);
    auto second = register_cancel(501);
    ASSERT_NE(first, second);
    video_gen_cancel(501);
    EXPECT_FALSE(first->load()) << "the earlier run can no longer be reached";
    EXPECT_TRUE(second->load());
    clear_cancel(501);
    auto third = register_cancel(501);
    EXPECT_FALSE(third->load()) << "a new flag starts clear";
    clear_cancel(501);
    video_gen_cancel(501);  // nothing registered: nothing happens
    EXPECT_FALSE(third->load());
    video_gen_cancel(999999);
}

TEST(RunRegistries, HandlesAreStoredReplacedAndCleared) {
    AppHandle none;  // no queue job has this id, and no shell: only the map changes
    EXPECT_FALSE(handle_of(502));
    set_handle(none, 502, JobHandle{"runway", "t1", "", "", ""});
    set_handle(none, 502, JobHandle{"luma", "g2", "", "", ""});
    auto stored = handle_of(502);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->provider, "luma");
    EXPECT_EQ(stored->id, "g2");
    clear_handle(502);
    EXPECT_FALSE(handle_of(502));
    clear_handle(502);
}

TEST(RunRegistries, AHandleIsTakenOnceByWhicheverComesFirst) {
    store_handle(503, JobHandle{"runway", "t3", "", "", ""});
    store_handle(504, JobHandle{"fal", "", "s", "r", "c"});
    // Many takers at once, as the run's loop and the queue's cancel may be: one gets it.
    std::atomic<int> got{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 8; ++i) takers.emplace_back([&] { got += take_handle(503) ? 1 : 0; });
    for (auto& t : takers) t.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_FALSE(handle_of(503));
    auto other = take_handle(504);
    ASSERT_TRUE(other) << "other ids are left alone";
    EXPECT_EQ(other->cancel_url, "c");
    EXPECT_FALSE(take_handle(504));
}

}  // namespace registries_test
}  // namespace corvane::videogen
