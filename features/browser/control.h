#pragma once
// Who may act on the agent browser: the person (panel, paired devices) or an AI task (agents
// through the bridge). One record per process; every change is published as "browser:control".
#include "core/json.h"
#include "platform/app_handle.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::browser {

enum class ControlOwner { idle, ai, human };

struct Control {
    ControlOwner owner = ControlOwner::idle;
    std::string task;
    bool ai_waiting = false;
    bool operator==(const Control&) const = default;
};

// {"owner", "task", "ai_waiting"} in that order.
ordered_json control_json(const Control& control);

inline constexpr std::chrono::seconds ai_lease_length{60};

// The arbiter; the process has one (`arbiter()`), tests build their own with a fake clock and
// their own publisher.
class ControlArbiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Publish = std::function<void(const AppHandle&, const Control&)>;
    ControlArbiter(Clock clock, Publish publish);

    // 0 granted, 1 the person stopped the AI task (once), 2 the person holds the browser.
    int ai_acquire(const AppHandle& app, std::string_view task);
    void ai_release(const AppHandle& app);
    void human_take(const AppHandle& app);
    void human_cancel_ai(const AppHandle& app);
    void human_release(const AppHandle& app);  // browser_control_release
    bool human_may_act();
    Control get();
    // Publishes the current value when it differs from the last one published.
    void announce(const AppHandle& app);

private:
    Control current_locked();  // with the lease lapsed when due; state mutex held

    Clock clock_;
    Publish publish_;
    std::mutex state_mutex_;
    Control state_;
    std::chrono::steady_clock::time_point since_{};
    bool cancel_requested_ = false;
    std::mutex published_mutex_;
    std::optional<Control> published_;
};

// The process-wide arbiter: the steady clock, "browser:control" to all windows; its first
// ai_acquire starts the 5-second announcing watchdog.
ControlArbiter& arbiter();
int ai_acquire(const AppHandle& app, std::string_view task);

}  // namespace corvane::browser
