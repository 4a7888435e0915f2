#pragma once
// Resources the pages hold by number (the plugins' "rid"): open files, line readers, images,
// menus and their items, tray icons. Each belongs to the window that made it; another window's
// number is as unknown as one never given out, and a window's resources end with it.
// plugin:resources|close ends any of them.
#include "core/result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

namespace corvane::app::plugins {

struct Resource {
    virtual ~Resource() = default;
};

class ResourceTable {
public:
    // Refuses a window's resource of the kind T past `most` of them across all windows.
    template <class T>
    Result<std::uint32_t> add(const std::string& window, std::shared_ptr<T> resource, std::size_t most) {
        std::lock_guard lock(mutex_);
        std::size_t same = 0;
        for (const auto& [rid, held] : held_)
            if (dynamic_cast<const T*>(held.resource.get())) ++same;
        if (same >= most || held_.size() >= kMostResources) return fail("too many open resources: close some first");
        auto rid = next_++;
        held_.emplace(rid, Held{window, std::move(resource)});
        return rid;
    }

    // The window's own resource `rid` of the kind T.
    template <class T>
    Result<std::shared_ptr<T>> get(std::uint32_t rid, const std::string& window) const {
        std::lock_guard lock(mutex_);
        auto found = held_.find(rid);
        if (found == held_.end() || found->second.window != window) return fail("resource id {} is invalid", rid);
        auto typed = std::dynamic_pointer_cast<T>(found->second.resource);
        if (!typed) return fail("resource id {} is invalid", rid);
        return typed;
    }

    Result<void> close(std::uint32_t rid, const std::string& window);
    void close_all_of(const std::string& window);

private:
    static constexpr std::size_t kMostResources = 4096;
    struct Held {
        std::string window;
        std::shared_ptr<Resource> resource;
    };
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t next_ = 1;
};

ResourceTable& resources();

}  // namespace corvane::app::plugins

namespace corvane::app::plugins {

// Straight RGBA rows, top to bottom; at most kMaxImageSide pixels a side and kMaxImageBytes.
struct ImageResource : Resource {
    std::uint32_t width = 0, height = 0;
    std::string rgba;
};
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::size_t kMaxImageBytes = std::size_t{64} << 20;

}  // namespace corvane::app::plugins
