/*
 * Checks how the presence settings are read and written, and how an idle time becomes present or
 * away. Reading is forgiving: a value of the wrong type or out of range falls back to the default
 * for that field alone, while writing clamps the threshold to 10 through 3600 and replaces the
 * whole file. The settings path depends on the home directory, so the tests that touch it work
 * under a temporary or absent home.
 */
#include "features/presence/presence.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::presence {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempHome;
using corvane::testing::read_file;
using corvane::testing::write_file;

TEST(PresenceSettings, ReadsOnlyValuesItCanTrust) {
    struct Case {
        const char* text;
        bool enabled;
        uint64_t threshold;
    };
    // Out-of-range thresholds are refused on reading, not clamped: 9 and 3601 both give 90, while
    // the edges 10 and 3600 are kept. 120.0 is refused because JSON parses it as a floating-point
    // number. The half-written text gives both defaults, since one parse error discards
    // everything, even the readable "enabled":false.
    const Case cases[] = {
        {"", true, 90},
        {"not json", true, 90},
        {"[]", true, 90},
        {R"({"enabled":false})", false, 90},
        {R"({"enabled":"no"})", true, 90},
        {R"({"enabled":0})", true, 90},
        {R"({"thresholdSecs":5})", true, 90},
        {R"({"thresholdSecs":9})", true, 90},
        {R"({"thresholdSecs":10})", true, 10},
        {R"({"thresholdSecs":3600})", true, 3600},
        {R"({"thresholdSecs":3601})", true, 90},
        {R"({"thresholdSecs":-20})", true, 90},
        {R"({"thresholdSecs":120.0})", true, 90},
        {R"({"thresholdSecs":"120"})", true, 90},
        {R"({"enabled":false,"thresholdSecs":120,"other":1})", false, 120},
        {R"({"enabled":false,"thresh)", true, 90},  // half written
    };
    for (const auto& c : cases) {
        const PresenceConfig config = config_from_text(c.text);
        EXPECT_EQ(config.enabled, c.enabled) << c.text;
        EXPECT_EQ(config.threshold_secs, c.threshold) << c.text;
    }
}

TEST(PresenceSettings, WritingClampsAndKeepsTheThresholdInEffectWhenNoneIsGiven) {
    TempHome home;
    const auto file = home / ".corvane" / "notify-presence.json";
    EXPECT_EQ(presence_config(), PresenceConfig{});  // no file

    struct Case {
        std::optional<std::string> before;
        bool enabled;
        std::optional<uint64_t> threshold;
        std::string after;
    };
    // Given thresholds are clamped, so 5 becomes 10 and 5000 becomes 3600. With none given, the
    // value as read is written back: 300 stays 300, but a stored 5 reads as 90 and is saved as 90.
    // Other members, such as "keep", are dropped.
    const Case cases[] = {
        {std::nullopt, true, 5, R"({"enabled":true,"thresholdSecs":10})"},
        {std::nullopt, true, 5000, R"({"enabled":true,"thresholdSecs":3600})"},
        {std::nullopt, false, 120, R"({"enabled":false,"thresholdSecs":120})"},
        {R"({"enabled":true,"thresholdSecs":300})", false, std::nullopt, R"({"enabled":false,"thresholdSecs":300})"},
        {R"({"thresholdSecs":5})", false, std::nullopt, R"({"enabled":false,"thresholdSecs":90})"},
        {R"({"enabled":true,"thresholdSecs":300,"keep":"no"})", true, 60, R"({"enabled":true,"thresholdSecs":60})"},
    };
    for (const auto& c : cases) {
        // Gives each row its own starting state; removing a file that is not there is no error.
        std::filesystem::remove(file);
        if (c.before) {
            std::filesystem::create_directories(file.parent_path());
            write_file(file, *c.before);
        }
        auto written = set_presence_notify(c.enabled, c.threshold);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read_file(file), c.after) << c.before.value_or("(none)");
        EXPECT_EQ(presence_config().enabled, c.enabled);
    }
}

TEST(PresenceSettings, WithoutAHomeNothingIsWritten) {
    ScopedEnv env;
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", std::string());
    // Without a home there is no path. Reading then answers the defaults, but writing has to
    // report an error, or the caller would believe the setting was saved.
    EXPECT_FALSE(presence_path());
    EXPECT_EQ(presence_config(), PresenceConfig{});
    auto written = set_presence_notify(true, 60);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "no home");
}

TEST(PresenceSettings, AWriteFailureAnswersTheSystemText) {
    TempHome home;
    std::filesystem::create_directories(home / ".corvane" / "notify-presence.json");  // a folder in its place
    auto written = set_presence_notify(true, 60);
    ASSERT_FALSE(written);
    // The wording the C library gives for EISDIR, passed on unchanged.
    EXPECT_EQ(written.error(), "Is a directory");
}

TEST(PresenceRule, AwayOnlyWhenTheIdleTimeIsKnownAndReachesTheThreshold) {
    struct Case {
        std::optional<uint64_t> idle;
        bool away;
    };
    const PresenceConfig config{true, 90};
    const Case cases[] = {{std::nullopt, false}, {0, false}, {89, false}, {90, true}, {91, true}, {100000, true}};
    // 999999 only labels the unknown row in a failure message; the rule itself gets the empty
    // optional.
    for (const auto& c : cases) EXPECT_EQ(user_away(config, c.idle), c.away) << c.idle.value_or(999999);
}

TEST(PresenceRule, LogindHintCountsFromItsSinceTimeOnlyWhileSet) {
    struct Case {
        bool hint;
        uint64_t since_us, now_us, idle;
    };
    // Times are in microseconds and the result in whole seconds, rounded down: 100'000'000 less
    // 1'000'000 gives 99, and a gap of 999'999 gives 0. In the last row a plain unsigned
    // subtraction would wrap to a huge idle time and make the user look away.
    const Case cases[] = {
        {false, 1'000'000, 100'000'000, 0},
        {true, 1'000'000, 100'000'000, 99},
        {true, 1'000'000, 1'999'999, 0},
        {true, 5'000'000, 1'000'000, 0},  // a since time ahead of the clock
    };
    for (const auto& c : cases) EXPECT_EQ(idle_from_hint(c.hint, c.since_us, c.now_us), c.idle) << c.since_us;
}

}  // namespace
}  // namespace corvane::presence
