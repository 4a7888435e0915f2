// The one image waiting for the paired tablet, in memory only.
#include "features/presence/presence.h"

#include <mutex>

namespace corvane::presence::pad_handoff {

namespace {

std::mutex g_mutex;
std::optional<Handoff> g_slot;

}  // namespace

uint64_t pad_handoff_set(std::string png, std::optional<std::string> source) {
    const int64_t at = now_millis();
    // The number is taken and stored under one hold, so concurrent handoffs never share one.
    std::lock_guard lock(g_mutex);
    const uint64_t next = (g_slot ? g_slot->seq : 0) + 1;
    g_slot = Handoff{std::move(png), source.value_or(""), at, next};
    return next;
}

Handoff pad_handoff_get() {
    std::lock_guard lock(g_mutex);
    return g_slot.value_or(Handoff{});
}

uint64_t seq() {
    std::lock_guard lock(g_mutex);
    return g_slot ? g_slot->seq : 0;
}

void reset_for_tests() {
    std::lock_guard lock(g_mutex);
    g_slot.reset();
}

}  // namespace corvane::presence::pad_handoff
