#include "features/bridge/perf_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace corvane::bridge {

bool profiling_enabled() {
    const char* value = std::getenv("CORVANE_MCP_PROFILE");
    return value && std::string_view(value) == "1";
}

void append_perf_line(std::chrono::steady_clock::time_point started, std::string_view rest) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return;
    auto dir = std::filesystem::path(home) / ".corvane";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);

    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string line = fmt::format("{}.{:03} {}ms {}\n", stamp, millis, elapsed.count(), rest);

    int fd = ::open((dir / "mcp-perf.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace corvane::bridge
