#include "features/mcp/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace corvane::mcp {

RateLimiter::RateLimiter(Clock clock, double capacity, double refill_per_second)
    : clock_(std::move(clock)), capacity_(capacity), rate_(refill_per_second) {}

Result<void> RateLimiter::check(std::string_view key) {
    double wait_seconds = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_();
        auto it = buckets_.find(key);
        if (it == buckets_.end()) it = buckets_.emplace(std::string(key), Bucket{capacity_, now}).first;
        Bucket& bucket = it->second;

        // Whole seconds plus the nanoseconds, so long idle times keep their precision; a clock
        // that has not moved (or moved back) adds nothing.
        double elapsed = 0;
        if (now > bucket.last) {
            auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - bucket.last).count();
            elapsed = static_cast<double>(nanos / 1'000'000'000) +
                      static_cast<double>(nanos % 1'000'000'000) / 1e9;
        }
        bucket.tokens = std::min(bucket.tokens + elapsed * rate_, capacity_);
        bucket.last = now;

        if (bucket.tokens >= 1.0) {
            bucket.tokens -= 1.0;
            return ok();
        }
        wait_seconds = std::max((1.0 - bucket.tokens) / rate_, 0.01);
    }
    // Nearest nanosecond (ties to even), then whole milliseconds, rounded down. With the
    // process's settings the wait is 10 to 125 ms; the cap only guards odd settings (a rate of 0).
    double scaled = std::min(std::nearbyint(wait_seconds * 1e9), 9.0e18);
    auto nanos = static_cast<std::int64_t>(scaled);
    return fail("rate-limited: {} burst exhausted. Retry after ~{} ms.", key, nanos / 1'000'000);
}

RateLimiter& capture_rate_limiter() {
    static RateLimiter limiter;
    return limiter;
}

Result<void> check_capture_rate(std::string_view tool) { return capture_rate_limiter().check(tool); }

}  // namespace corvane::mcp
