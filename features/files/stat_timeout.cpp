#include "features/files/stat_timeout.h"

#include <future>
#include <memory>
#include <thread>

namespace corvane::files {

std::optional<struct stat> stat_with_timeout(const std::filesystem::path& path, std::chrono::nanoseconds limit) {
    auto answer = std::make_shared<std::promise<std::optional<struct stat>>>();
    auto future = answer->get_future();
    try {
        std::thread([answer, path] {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) answer->set_value(st);
            else answer->set_value(std::nullopt);
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace corvane::files
