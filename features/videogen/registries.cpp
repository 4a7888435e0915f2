#include "features/videogen/registries.h"

#include "features/videogen/queue.h"

#include <map>
#include <mutex>

namespace corvane::videogen {
namespace {

CancelRegistry& cancels() {
    static CancelRegistry c;
    return c;
}

struct Handles {
    std::mutex mutex;
    std::map<std::uint64_t, JobHandle> handles;
};
Handles& handles() {
    static Handles h;
    return h;
}

}  // namespace

CancelFlag register_cancel(std::uint64_t id) { return cancels().add(id); }

void clear_cancel(std::uint64_t id) { cancels().remove(id); }

void video_gen_cancel(std::uint64_t id) { cancels().cancel(id); }

void store_handle(std::uint64_t id, const JobHandle& handle) {
    std::lock_guard lock(handles().mutex);
    handles().handles.insert_or_assign(id, handle);
}

void set_handle(const AppHandle& app, std::uint64_t id, const JobHandle& handle) {
    store_handle(id, handle);
    queue_record_handle(app, id, handle);
}

std::optional<JobHandle> handle_of(std::uint64_t id) {
    std::lock_guard lock(handles().mutex);
    if (auto it = handles().handles.find(id); it != handles().handles.end()) return it->second;
    return std::nullopt;
}

std::optional<JobHandle> take_handle(std::uint64_t id) {
    std::lock_guard lock(handles().mutex);
    auto it = handles().handles.find(id);
    if (it == handles().handles.end()) return std::nullopt;
    JobHandle handle = std::move(it->second);
    handles().handles.erase(it);
    return handle;
}

void clear_handle(std::uint64_t id) {
    std::lock_guard lock(handles().mutex);
    handles().handles.erase(id);
}

}  // namespace corvane::videogen
