#pragma once
// Cancel flags of running jobs by id: a job registers its flag when it starts and clears it when
// it ends; a cancel by id sets the flag, and the job stops at its next check. Each kind of job
// keeps its own registry, since their ids are counted apart.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace corvane {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class CancelRegistry {
public:
    // A fresh flag for the id; one registered earlier under the same id is replaced.
    CancelFlag add(std::uint64_t id) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        flags_.insert_or_assign(id, flag);
        return flag;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        flags_.erase(id);
    }

    // Sets the id's flag; an id not registered (not started or already ended) changes nothing.
    void cancel(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        if (auto it = flags_.find(id); it != flags_.end()) it->second->store(true, std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, CancelFlag> flags_;
};

}  // namespace corvane
