#pragma once
// Helper threads that run on their own and are never joined.
#include <functional>
#include <string_view>

namespace corvane::app::windows {

// Starts `body` on a detached thread. When the system refuses a new thread the work is skipped
// and a "[windows] " line says which; the caller goes on either way. Answers whether it started.
bool start_detached_thread(std::string_view purpose, std::function<void()> body);

}  // namespace corvane::app::windows
