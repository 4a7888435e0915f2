// "terminal_input" types into a real tmux-backed terminal session: the text and one carriage
// return, so the shell runs the line.
#include "features/live/desktop_control.h"
#include "tests/features/terminal/terminal_fixture.h"

#include <gtest/gtest.h>

namespace corvane::live {
namespace desktop_terminal_test {
namespace {

using LiveTerminalInput = terminal::testing_support::TerminalTest;

TEST_F(LiveTerminalInput, TypesTheTextAndOneCarriageReturn) {
    const uint64_t id = open_session();
    ASSERT_GT(id, 0u);
    DesktopControl control{AppHandle{}};
    auto typed = control.execute("terminal_input", json{{"sessionId", id}, {"text", "echo typed-$((40+2))"}}, Caller{});
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(*typed, (json{{"commandResult", "delivered to terminal"}}));
    // Only a run line prints the sum; the echoed keystrokes show the expression itself.
    EXPECT_TRUE(recorder_.wait_for_output(id, "typed-42")) << recorder_.output(id);
}

}  // namespace
}  // namespace desktop_terminal_test
}  // namespace corvane::live
