// Local-time fields against the system's own `date`, which reads the same tzdata through the C
// library: a memo name's time, the index stamp and an import's stamp must name the same instant
// and the same wall time `date` does, under zones with and without daylight-saving changes.
#include "core/process.h"
#include "core/text.h"
#include "features/recordings/library.h"
#include "features/recordings/names.h"
#include "features/recordings/scan.h"
#include "tests/features/recordings/fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using testing_fixture::memo;

// Sets TZ for this process (and the C library's view of it) for one scope.
class Zone {
public:
    explicit Zone(const std::string& name) : env_("TZ", name) { ::tzset(); }
    ~Zone() {
        env_.restore();
        ::tzset();
    }

private:
    corvane::testing::ScopedEnv env_;
};

// `date` under `zone` with `args`; nullopt when it refuses (a wall time that does not exist).
std::optional<std::string> date_in(const std::string& zone, std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {"date"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"TZ", zone}, {"LC_ALL", "C"}};
    options.timeout = std::chrono::seconds(30);
    auto out = run_process(options);
    if (!out) throw std::runtime_error(out.error());
    if (!out->success()) return std::nullopt;
    return std::string(trim_white_space(out->out));
}

const char* const kZones[] = {"Asia/Seoul", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe"};

TEST(RecordingLocalTime, MemoTimesMatchDateForTheSameWallTime) {
    // Wall times in memo-name form; `date -d` reads the same wall time in each zone. Where the
    // hour is skipped `date` refuses and the memo gets 0; where it is repeated `date` picks one
    // of the two instants, and the memo gets 0 because its name does not say which.
    struct Case {
        std::string stamp;  // "%Y-%m-%d_%H-%M"
        std::string date_text;
        std::string repeated_in;  // the zone in which this wall time happens twice, if any
    };
    const Case cases[] = {
        {"2025-01-15_09-30", "2025-01-15 09:30", ""},
        {"2025-07-04_23-59", "2025-07-04 23:59", ""},
        {"2024-02-29_00-00", "2024-02-29 00:00", ""},
        {"2025-03-09_02-30", "2025-03-09 02:30", ""},                  // skipped in New York
        {"2025-11-02_01-30", "2025-11-02 01:30", "America/New_York"},  // repeated in New York
        {"2025-03-30_02-15", "2025-03-30 02:15", ""},                  // skipped in Berlin
        {"2025-10-26_02-45", "2025-10-26 02:45", "Europe/Berlin"},     // repeated in Berlin
        {"2025-10-05_02-10", "2025-10-05 02:10", ""},                  // skipped on Lord Howe (30 min)
        {"2025-04-06_01-40", "2025-04-06 01:40", "Australia/Lord_Howe"},
    };
    for (const std::string zone : kZones) {
        Zone tz(zone);
        for (const auto& c : cases) {
            const auto seconds = date_in(zone, {"-d", c.date_text, "+%s"});
            std::uint64_t expected = 0;
            if (seconds && c.repeated_in != zone) expected = std::stoull(*seconds) * 1000;
            EXPECT_EQ(local_minute_ms(c.stamp), expected) << zone << " " << c.stamp;
            EXPECT_EQ(split_memo_stem(c.stamp + "_label").created_at_ms, expected) << zone << " " << c.stamp;
        }
    }
}

TEST(RecordingLocalTime, SkippedAndRepeatedHoursExistInTheZonesUsed) {
    // The table above only means something if `date` itself sees the skipped hour as missing
    // and the repeated one as two instants an hour apart.
    EXPECT_FALSE(date_in("America/New_York", {"-d", "2025-03-09 02:30", "+%s"}));
    const auto edt = date_in("America/New_York", {"-d", "2025-11-02 01:30 EDT", "+%s"});
    const auto est = date_in("America/New_York", {"-d", "2025-11-02 01:30 EST", "+%s"});
    ASSERT_TRUE(edt && est);
    EXPECT_EQ(std::stoll(*est) - std::stoll(*edt), 3600);
    EXPECT_TRUE(date_in("Asia/Seoul", {"-d", "2025-03-09 02:30", "+%s"}));
}

TEST(RecordingLocalTime, IndexStampAndImportStampMatchDate) {
    corvane::testing::TempDir dir("rec-tz");
    const fs::path source = dir / "source.mp3";
    testing_fixture::put(source, "audio");
    // Instants in winter, summer and just around a change, whole seconds and with a fraction.
    const std::int64_t instants[] = {1736933400, 1751668740, 1762061400, 1762065000, 1741503599, 1741503600};
    for (const std::string zone : kZones) {
        Zone tz(zone);
        for (const auto t : instants) {
            const std::string at = "@" + std::to_string(t);
            const auto wall = date_in(zone, {"-d", at, "+%Y-%m-%dT%H:%M:%S%:z"});
            ASSERT_TRUE(wall);
            using namespace std::chrono;
            const auto point = system_clock::time_point(seconds(t));
            EXPECT_EQ(local_rfc3339(point), *wall) << zone << " " << t;
            const auto with_fraction = wall->substr(0, 19) + ".250" + wall->substr(19);
            EXPECT_EQ(local_rfc3339(point + milliseconds(250)), with_fraction) << zone << " " << t;

            // The import stamp is the source's modification time as local wall time.
            struct utimbuf times {static_cast<time_t>(t), static_cast<time_t>(t)};
            ASSERT_EQ(::utime(source.c_str(), &times), 0);
            EXPECT_EQ(source_mtime_stamp(source), *date_in(zone, {"-d", at, "+%Y-%m-%d_%H-%M"})) << zone << " " << t;
        }
    }
}

TEST(RecordingLocalTime, MemosInSkippedOrRepeatedHoursSortLastWithZero) {
    Zone tz("America/New_York");
    forget_dir_verdicts();
    corvane::testing::TempDir ws("rec-tz-sort");
    const auto voice = ws / "notes/.corvane-voice";
    memo(voice / "2025-03-09_02-30_skipped.m4a");
    memo(voice / "2025-03-08_10-00_before.m4a");
    memo(voice / "2025-11-02_01-30_repeated.m4a");
    memo(voice / "2025-11-03_10-00_after.m4a");
    auto rows = recordings_list_sync(ws.path().string());
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::pair<std::string, bool>> order;  // label, whether it has a time
    for (const auto& row : *rows) order.emplace_back(row.label, row.created_at_ms != 0);
    using V = std::vector<std::pair<std::string, bool>>;
    // The two without a time keep their listing order among themselves; compare them as a set.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ((V{order[0], order[1]}), (V{{"after", true}, {"before", true}}));
    EXPECT_FALSE(order[2].second);
    EXPECT_FALSE(order[3].second);
    std::set<std::string> last{order[2].first, order[3].first};
    EXPECT_EQ(last, (std::set<std::string>{"skipped", "repeated"}));

    auto groups = voice_workspace_all(ws.path().string());
    ASSERT_TRUE(groups) << groups.error();
    for (const auto& group : *groups)
        for (const auto& m : group.memos)
            if (group.source_file_stem == "skipped" || group.source_file_stem == "repeated") {
                EXPECT_EQ(m.created_at_ms, 0u) << m.filename;
            }
}

}  // namespace
}  // namespace corvane::recordings
