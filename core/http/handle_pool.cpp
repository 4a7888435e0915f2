#include "core/http/handle_pool.h"

namespace corvane::http::detail {

Slot::~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
}

std::unique_ptr<Slot> HandlePool::take(std::string_view origin) {
    {
        std::lock_guard lock(mutex_);
        for (size_t i = idle_.size(); i-- > 0;) {
            if (idle_[i]->origin != origin) continue;
            auto slot = std::move(idle_[i]);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            return slot;
        }
        if (!idle_.empty()) {
            auto slot = std::move(idle_.back());
            idle_.pop_back();
            return slot;
        }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
}

std::unique_ptr<Slot> HandlePool::take_same_address(std::string_view url) {
    std::lock_guard lock(mutex_);
    for (size_t i = idle_.size(); i-- > 0;) {
        if (!idle_[i]->address || idle_[i]->address->url != url) continue;
        auto slot = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        return slot;
    }
    return nullptr;
}

void HandlePool::give_back(std::unique_ptr<Slot> slot) {
    curl_easy_reset(slot->easy);
    std::unique_ptr<Slot> dropped;  // closed after the lock is let go: closing may send
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle) {
        dropped = std::move(idle_.front());  // the least recently used
        idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(slot));
}

HandlePool& handle_pool() {
    static auto* pool = new HandlePool();
    return *pool;
}

}  // namespace corvane::http::detail
