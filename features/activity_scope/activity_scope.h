#pragma once
// A guard that keeps the machine from going to sleep while long work the user asked for runs
// (a slide conversion, a voice memo). It holds a logind sleep inhibitor for as long as it lives;
// where there is no system bus or no logind, it holds nothing and the work runs all the same.
#include <string_view>

namespace corvane::activity_scope {

class ActivityScope {
public:
    // Asks logind for a "sleep" inhibitor in blocking mode, giving `reason` as the why. Never
    // fails: when the request cannot be made or is refused, the guard holds nothing.
    static ActivityScope begin(std::string_view reason);

    ActivityScope() = default;  // holds nothing
    ActivityScope(ActivityScope&& other) noexcept;
    ActivityScope& operator=(ActivityScope&& other) noexcept;
    ActivityScope(const ActivityScope&) = delete;
    ActivityScope& operator=(const ActivityScope&) = delete;
    ~ActivityScope();  // releases the inhibitor this guard holds, and only that one

    bool active() const { return fd_ >= 0; }

private:
    explicit ActivityScope(int fd) : fd_(fd) {}
    void end();

    // logind keeps the inhibitor while any copy of this descriptor stays open.
    int fd_ = -1;
};

}  // namespace corvane::activity_scope
