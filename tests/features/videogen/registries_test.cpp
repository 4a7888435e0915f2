#include "features/videogen/registries.h"

#include <gtest/gtest.h>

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

}  // namespace registries_test
}  // namespace corvane::videogen
