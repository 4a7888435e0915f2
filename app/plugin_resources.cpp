#include "app/plugin_resources.h"

namespace corvane::app::plugins {

Result<void> ResourceTable::close(std::uint32_t rid, const std::string& window) {
    std::shared_ptr<Resource> gone;  // ends outside the lock: a resource may close others
    std::lock_guard lock(mutex_);
    auto found = held_.find(rid);
    if (found == held_.end() || found->second.window != window) return fail("resource id {} is invalid", rid);
    gone = std::move(found->second.resource);
    held_.erase(found);
    return ok();
}

void ResourceTable::close_all_of(const std::string& window) {
    std::vector<std::shared_ptr<Resource>> gone;
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.window == window) {
            gone.push_back(std::move(it->second.resource));
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
}

ResourceTable& resources() {
    static ResourceTable table;
    return table;
}

}  // namespace corvane::app::plugins
