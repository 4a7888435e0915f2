#include "features/presence/presence.h"

#include "core/process.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace corvane::presence {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ScopedEnv;

// A virtual X server of its own, with its display number.
class VirtualDisplay {
public:
    static std::unique_ptr<VirtualDisplay> start() {
        ProcessOptions xvfb;
        xvfb.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset"};
        auto child = ChildProcess::spawn(xvfb, false, true, false);
        if (!child) return nullptr;
        auto screen = std::unique_ptr<VirtualDisplay>(new VirtualDisplay(std::move(*child)));
        std::string number;
        pollfd fd{screen->xvfb_.stdout_fd(), POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&fd, 1, 20000) > 0) {
            char buffer[16];
            ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, size_t(n));
        }
        if (number.find('\n') == std::string::npos) return nullptr;
        screen->display = ":" + number.substr(0, number.find('\n'));
        return screen;
    }
    std::string display;

private:
    explicit VirtualDisplay(ChildProcess xvfb) : xvfb_(std::move(xvfb)) {}
    ChildProcess xvfb_;
};

// Polls the idle time until it reaches `at_least` seconds (generous limit); the last reading.
std::optional<uint64_t> idle_reaching(uint64_t at_least) {
    std::optional<uint64_t> idle;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        idle = system_idle_seconds();
        if (!idle || *idle >= at_least) return idle;
        std::this_thread::sleep_for(100ms);
    }
    return idle;
}

TEST(IdleTime, WithoutADisplayOrLogindItIsUnknown) {
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-no-bus");
    EXPECT_EQ(system_idle_seconds(), std::nullopt);
}

// The only test in this program that lets the idle reader connect to an X server: its
// connection stays for the life of the process, as it does in the application.
TEST(IdleTime, CountsFromTheLastInputOnTheXServer) {
    CORVANE_NEEDS("/usr/bin/Xvfb", "xdotool");
    auto screen = VirtualDisplay::start();
    if (!screen) CORVANE_MACHINE_SKIP("x-server");
    ScopedEnv env("DISPLAY", screen->display);
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-no-bus");

    auto before = idle_reaching(4);
    ASSERT_TRUE(before) << "the screen-saver counter could not be read";
    ASSERT_GE(*before, 4u);

    ProcessOptions move;
    move.argv = {"xdotool", "mousemove", "17", "23"};
    move.env = {{"DISPLAY", screen->display}};
    move.timeout = 30s;
    auto moved = run_process(move);
    ASSERT_TRUE(moved && moved->success());
    auto after = system_idle_seconds();
    ASSERT_TRUE(after);
    EXPECT_LT(*after, *before) << "input resets the counter";

    // Reads on the one connection do not count as input.
    auto later = idle_reaching(*after + 2);
    ASSERT_TRUE(later);
    EXPECT_GE(*later, *after + 2);
}

}  // namespace
}  // namespace corvane::presence
