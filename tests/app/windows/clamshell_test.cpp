#include "platform/lid/lid.h"

#include "tests/app/windows/windows_fixture.h"

namespace corvane::app::windows {
namespace {

TEST(AppClamshell, CommandAnswersTheLidsState) {
    WindowsWorld f;
    auto answer = f.call("audio_is_clamshell");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, lid::is_clamshell());
}

}  // namespace
}  // namespace corvane::app::windows
