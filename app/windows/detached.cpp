#include "app/windows/detached.h"

#include "core/log.h"

#include <system_error>
#include <thread>

namespace corvane::app::windows {

bool start_detached_thread(std::string_view purpose, std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        diag("windows", "{} skipped: no thread: {}", purpose, e.what());
        return false;
    }
}

}  // namespace corvane::app::windows
