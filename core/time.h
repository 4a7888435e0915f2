#pragma once
// Clock readings and the timestamp texts the product writes into its records and logs.
#include <chrono>
#include <cstdint>
#include <string>

namespace corvane {

int64_t unix_millis_now();
int64_t unix_seconds_now();

// "2026-12-17T07:47:50Z": UTC, whole seconds, truncated (never rounded up into the next second).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// "2026-12-17T07:47:50.123Z": UTC, milliseconds, truncated.
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);

// strftime in the local time zone (TZ honoured). Results longer than 4 KiB come back empty.
std::string format_local_time(std::chrono::system_clock::time_point t, const char* strftime_format);

}  // namespace corvane
