#include "core/time.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace corvane {
namespace {

using namespace std::chrono;

system_clock::time_point at_millis(int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(Rfc3339, FormatsUtcAndTruncates) {
    struct Case {
        int64_t millis;
        const char* seconds;
        const char* with_millis;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {1797493670123, "2026-12-17T07:47:50Z", "2026-12-17T07:47:50.123Z"},
        {1797493670999, "2026-12-17T07:47:50Z", "2026-12-17T07:47:50.999Z"},  // never rounds up
        {951782400000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        {1704067199999, "2023-12-31T23:59:59Z", "2023-12-31T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},  // before 1970: still floor
        {4102444800000, "2100-01-01T00:00:00Z", "2100-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_utc(at_millis(c.millis)), c.seconds) << c.millis;
        EXPECT_EQ(rfc3339_utc_millis(at_millis(c.millis)), c.with_millis) << c.millis;
    }
    // Sub-millisecond parts are dropped too.
    auto t = at_millis(1797493670123) + microseconds(999);
    EXPECT_EQ(rfc3339_utc_millis(t), "2026-12-17T07:47:50.123Z");
}

// The bounds come from clock_gettime: time() reads the kernel's coarse clock, which may still
// show the last second for a few milliseconds after the precise clock has moved on.
int64_t precise_unix_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

TEST(Clock, NowIsTheUnixClockInTheRightUnits) {
    int64_t before = precise_unix_seconds();
    int64_t secs = unix_seconds_now();
    int64_t millis = unix_millis_now();
    int64_t after = precise_unix_seconds();
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    EXPECT_GE(millis / 1000, before);
    EXPECT_LE(millis / 1000, after);
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        env_.set("TZ", tz);
        tzset();
    }
    ~ScopedTimeZone() {
        env_.restore();
        tzset();
    }

private:
    corvane::testing::ScopedEnv env_;
};

TEST(FormatLocalTime, FollowsTheTimeZone) {
    auto t = at_millis(1797493670123);  // 2026-12-17T07:47:50.123Z
    struct Case {
        const char* tz;
        const char* expected;
    };
    // POSIX zone strings need no time zone database.
    const Case cases[] = {
        {"UTC0", "2026-12-17 07:47:50 +0000"},
        {"IST-5:30", "2026-12-17 13:17:50 +0530"},
        {"PST8", "2026-12-16 23:47:50 -0800"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.tz);
        EXPECT_EQ(format_local_time(t, "%Y-%m-%d %H:%M:%S %z"), c.expected) << c.tz;
    }
}

TEST(FormatLocalTime, LongAndEmptyResults) {
    ScopedTimeZone zone("UTC0");
    auto t = at_millis(0);
    std::string format(300, 'x'), expected(300, 'x');
    format += "%Y";
    expected += "1970";
    EXPECT_EQ(format_local_time(t, format.c_str()), expected);
    EXPECT_EQ(format_local_time(t, ""), "");
}

}  // namespace
}  // namespace corvane
