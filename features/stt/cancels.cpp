#include "features/stt/cancels.h"

#include <mutex>
#include <unordered_map>

namespace corvane::transcribe {

namespace {
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, CancelFlag> flags;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

CancelFlag register_cancel(std::uint64_t job_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.flags[job_id] = flag;
    return flag;
}

void clear_cancel(std::uint64_t job_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.flags.erase(job_id);
}

void cancel(std::uint64_t job_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.flags.find(job_id); it != r.flags.end()) it->second->store(true, std::memory_order_release);
}

}  // namespace corvane::transcribe
