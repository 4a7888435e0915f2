#include "core/time.h"

#include <fmt/format.h>

#include <ctime>

namespace corvane {
namespace {

using namespace std::chrono;

// floor, not duration_cast: for instants before 1970 truncation toward zero would move the
// time forward by up to a second.
std::string format_utc(system_clock::time_point t, bool with_millis) {
    auto secs = floor<seconds>(t);
    auto millis = duration_cast<milliseconds>(floor<milliseconds>(t) - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    if (!gmtime_r(&tt, &tm)) return {};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (with_millis) out += fmt::format(".{:03}", millis);
    out += 'Z';
    return out;
}

}  // namespace

int64_t unix_millis_now() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t unix_seconds_now() {
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339_utc(system_clock::time_point t) { return format_utc(t, false); }

std::string rfc3339_utc_millis(system_clock::time_point t) { return format_utc(t, true); }

std::string format_local_time(system_clock::time_point t, const char* strftime_format) {
    if (!strftime_format || !*strftime_format) return {};
    std::time_t tt = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm tm{};
    // localtime_r does not promise to read TZ again, so pick up a change made since start-up.
    tzset();
    if (!localtime_r(&tt, &tm)) return {};
    // strftime answers 0 both for "did not fit" and for an empty result, so grow a few times
    // and then give up rather than loop on a format that legitimately produces nothing.
    for (size_t size = 128; size <= 4096; size *= 2) {
        std::string buf(size, '\0');
        size_t n = std::strftime(buf.data(), buf.size(), strftime_format, &tm);
        if (n > 0) {
            buf.resize(n);
            return buf;
        }
    }
    return {};
}

}  // namespace corvane
