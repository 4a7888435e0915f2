#include "features/terminal/wizard.h"
#include "tests/features/terminal/terminal_fixture.h"

#include <gtest/gtest.h>

namespace corvane::terminal {
namespace {

using testing_support::Recorder;

std::string wizard_output(Recorder& r, uint64_t id) {
    return r.output(id, "corvane:wizard-output", "wizard_id", "bytes");
}

TEST(WizardTerminal, StreamsToTheCallingWindowAndEndsOnce) {
    Recorder recorder;
    auto refused = wizard_spawn_command({"   ", std::nullopt, 80, 24, "w1"}, recorder.emitter());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cmd cannot be empty");
    auto first = wizard_spawn_command({" printf 'a\\nb' ", "/nonexistent", 80, 24, "w1"}, recorder.emitter());
    ASSERT_TRUE(first) << first.error();
    auto second = wizard_spawn_command({"stty size", std::nullopt, 80, 24, "w2"}, recorder.emitter());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first + 1);  // the refused command took no id
    ASSERT_TRUE(recorder.wait_until([&] { return recorder.count("corvane:wizard-exit", *first, "wizard_id") == 1; }));
    EXPECT_EQ(wizard_output(recorder, *first), "a\r\nb");
    ASSERT_TRUE(recorder.wait_until([&] { return recorder.count("corvane:wizard-exit", *second, "wizard_id") == 1; }));
    EXPECT_EQ(wizard_output(recorder, *second), "24 80\r\n");
    for (const auto& e : recorder.events()) {
        EXPECT_EQ(e.target, e.payload["wizard_id"] == *first ? "w1" : "w2") << e.name;
        if (e.name == "corvane:wizard-exit") {
            EXPECT_TRUE(e.payload["code"].is_null());
        }
    }
}

TEST(WizardTerminal, CtrlCEndsARunningCommand) {
    Recorder recorder;
    auto id = wizard_spawn_command({"echo started; sleep 600", std::nullopt, 80, 24, "main"}, recorder.emitter());
    ASSERT_TRUE(id);
    ASSERT_TRUE(recorder.wait_until([&] { return wizard_output(recorder, *id).find("started") != std::string::npos; }));
    EXPECT_TRUE(wizard_resize(*id, 100, 40));
    // Pressed again while it still runs, as a person would: a Ctrl-C that lands while the shell
    // is between its two commands may be taken by the shell and not reach sleep.
    EXPECT_TRUE(recorder.wait_until([&] {
        if (recorder.count("corvane:wizard-exit", *id, "wizard_id") == 1) return true;
        wizard_send_signal(*id, "\x03");
        return false;
    }));
    wizard_send_signal(*id, "\x03");                 // ended: nothing to write to
    EXPECT_TRUE(wizard_resize(*id + 1000, 80, 24));  // unknown ids are no error
}

TEST(WizardTerminal, DestroyedWindowEndsOnlyItsCommands) {
    Recorder recorder;
    auto mine = wizard_spawn_command({"sleep 600", std::nullopt, 80, 24, "gone"}, recorder.emitter());
    auto theirs = wizard_spawn_command({"echo x; sleep 600", std::nullopt, 80, 24, "stays"}, recorder.emitter());
    ASSERT_TRUE(mine && theirs);
    ASSERT_TRUE(recorder.wait_until([&] { return wizard_output(recorder, *theirs).find("x") != std::string::npos; }));
    wizard_drop_sessions_for_window("gone");
    EXPECT_TRUE(recorder.wait_until([&] { return recorder.count("corvane:wizard-exit", *mine, "wizard_id") == 1; }));
    EXPECT_EQ(recorder.count("corvane:wizard-exit", *theirs, "wizard_id"), 0u);
    wizard_drop_sessions_for_window("stays");
    EXPECT_TRUE(recorder.wait_until([&] { return recorder.count("corvane:wizard-exit", *theirs, "wizard_id") == 1; }));
}

}  // namespace
}  // namespace corvane::terminal
