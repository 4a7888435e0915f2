#include "features/workspace/lock.h"

#include <map>
#include <string>

namespace corvane::workspace {

std::mutex& workspace_lock(const std::filesystem::path& root) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    auto key = std::filesystem::absolute(root, ec).lexically_normal().string();
    if (ec) key = root.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    std::lock_guard guard(registry_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace corvane::workspace
