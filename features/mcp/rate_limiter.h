#pragma once
// A token bucket per tool for the tools that capture pixels or write: a burst of eight calls,
// then eight a second. A refused call learns how long to wait and nothing is sent on its behalf.
#include "core/result.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::mcp {

class RateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The clock is monotonic so that changes of the system time do not refill or drain buckets;
    // tests pass their own.
    explicit RateLimiter(Clock clock = &std::chrono::steady_clock::now, double capacity = 8.0,
                         double refill_per_second = 8.0);

    // Takes one token from the key's bucket (made full on its first check), or refuses with
    // "rate-limited: {key} burst exhausted. Retry after ~{ms} ms." Never waits.
    Result<void> check(std::string_view key);

private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point last;
    };

    Clock clock_;
    double capacity_;
    double rate_;
    std::mutex mutex_;
    std::map<std::string, Bucket, std::less<>> buckets_;
};

// The limiter of this process, made on first use.
RateLimiter& capture_rate_limiter();

// One check of the process's limiter, keyed by the calling tool's full name.
Result<void> check_capture_rate(std::string_view tool);

}  // namespace corvane::mcp
