#include "platform/app_handle.h"

#include <mutex>

namespace corvane {

namespace {
std::mutex slot_mutex;
std::optional<AppHandle> slot;
}  // namespace

bool set_app_handle(AppHandle handle) {
    std::lock_guard lock(slot_mutex);
    if (slot) return false;
    slot = handle;
    return true;
}

std::optional<AppHandle> app_handle() {
    std::lock_guard lock(slot_mutex);
    return slot;
}

}  // namespace corvane
