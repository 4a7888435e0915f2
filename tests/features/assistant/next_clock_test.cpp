// Wall-clock schedules across daylight-saving changes, checked against fixed answers and
// against python3's zoneinfo walking the same nine candidate dates.
#include "features/assistant/assistant.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace corvane::assistant {
namespace {

constexpr int64_t ny_2025_03_08_noon = 1741453200;  // Saturday, EST
constexpr int64_t ny_2025_11_01_noon = 1762012800;  // Saturday, EDT

std::optional<int64_t> python_next(const std::string& zone, int64_t now, int hour, int minute, bool weekly, int weekday) {
    std::ostringstream script;
    script << "from zoneinfo import ZoneInfo\nfrom datetime import datetime, timedelta\n"
           << "tz = ZoneInfo('" << zone << "')\nnow = " << now << "\n"
           << "def at(d, fold):\n"
           << "    return int(datetime(d.year, d.month, d.day, " << hour << ", " << minute
           << ", tzinfo=tz, fold=fold).timestamp())\n"
           << "res = 'none'\n"
           << "for k in range(9):\n"
           << "    d = datetime.fromtimestamp(now + k * 86400, tz).date()\n"
           << "    if " << (weekly ? "True" : "False") << " and (d.weekday() + 1) % 7 != " << weekday << ": continue\n"
           << "    a, b = at(d, 0), at(d, 1)\n"
           << "    back = datetime.fromtimestamp(a, tz)\n"
           << "    if a != b or (back.hour, back.minute) != (" << hour << ", " << minute << "): continue\n"
           << "    if a > now:\n"
           << "        res = str(a)\n"
           << "        break\n"
           << "print(res)\n";
    corvane::testing::TempDir dir;
    corvane::testing::write_file(dir / "next.py", script.str());
    std::string command = "/usr/bin/python3 " + (dir / "next.py").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    char buffer[64] = {};
    std::string out = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    ::pclose(pipe);
    if (out.starts_with("none") || out.empty()) return std::nullopt;
    return std::stoll(out);
}

TEST(AssistantNextClock, NewYork2025SkipsTheMissingAndTheRepeatedHour) {
    corvane::testing::ScopedEnv env("TZ", "America/New_York");
    // 02:30 does not exist on 9 March: the daily task gets 10 March 02:30 EDT.
    EXPECT_EQ(next_clock(ny_2025_03_08_noon, 2, 30, false, 0), 1741588200);
    // 01:30 happens twice on 2 November: the daily task gets 3 November 01:30 EST.
    EXPECT_EQ(next_clock(ny_2025_11_01_noon, 1, 30, false, 0), 1762151400);
    // An ordinary time on the change day itself is taken.
    EXPECT_EQ(next_clock(ny_2025_03_08_noon, 9, 0, false, 0), 1741525200);
    // A minute before the time it is today, at the time itself tomorrow.
    EXPECT_EQ(next_clock(1741525200 - 1, 9, 0, false, 0), 1741525200);
    EXPECT_EQ(next_clock(1741525200, 9, 0, false, 0), 1741525200 + 86400);
    // Weekly: Sunday is 0; 7 never matches, nor does an hour of 24.
    EXPECT_EQ(next_clock(ny_2025_03_08_noon, 9, 0, true, 0), 1741525200);
    EXPECT_FALSE(next_clock(ny_2025_03_08_noon, 9, 0, true, 7));
    EXPECT_FALSE(next_clock(ny_2025_03_08_noon, 24, 0, false, 0));
    EXPECT_FALSE(next_clock(ny_2025_03_08_noon, 9, 60, false, 0));
}

TEST(AssistantNextClock, AgreesWithZoneinfoAroundTheChanges) {
    struct Zone {
        const char* name;
        int64_t around;
    };
    // New York and London around their 2025 changes; Lord Howe moves by half an hour.
    const Zone zones[] = {{"America/New_York", ny_2025_03_08_noon},
                          {"America/New_York", ny_2025_11_01_noon},
                          {"Europe/London", 1743249600},
                          {"Australia/Lord_Howe", 1743814800}};
    const std::pair<int, int> times[] = {{1, 30}, {2, 0}, {2, 15}, {1, 59}, {12, 0}, {0, 0}, {23, 59}};
    for (const auto& zone : zones) {
        corvane::testing::ScopedEnv env("TZ", zone.name);
        for (int64_t offset : {-86400, -3600, 0, 7200, 86400}) {
            for (auto [hour, minute] : times) {
                for (bool weekly : {false, true}) {
                    int weekday = weekly ? (hour % 7) : 0;
                    int64_t now = zone.around + offset;
                    EXPECT_EQ(next_clock(now, hour, minute, weekly, weekday),
                              python_next(zone.name, now, hour, minute, weekly, weekday))
                        << zone.name << " now=" << now << " " << hour << ":" << minute << " weekly=" << weekly;
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvane::assistant
