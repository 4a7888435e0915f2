#pragma once
// What every run shares, wherever it started (the queue, a direct call, a resume): its cancel
// flag and the handle of its remote task, both found by job id. The maps know nothing of video
// generation beyond the handle record, so local jobs register their flags here too.
#include "features/videogen/records.h"
#include "core/cancel_registry.h"
#include "platform/app_handle.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::videogen {

using corvane::CancelFlag;

// A new flag (false) under `id`, replacing any earlier one (whose run keeps it, unreachable).
CancelFlag register_cancel(std::uint64_t id);
void clear_cancel(std::uint64_t id);
// Sets the flag registered under `id`; nothing when none is.
void video_gen_cancel(std::uint64_t id);

// Stores the handle under `id`, then records it on the queue's job of that id (persisting the
// list) when there is one. The map's lock is released before the queue's is taken.
void set_handle(const AppHandle& app, std::uint64_t id, const JobHandle& handle);
// The same without the queue, for a resumed job whose queue entry already carries it.
void store_handle(std::uint64_t id, const JobHandle& handle);
std::optional<JobHandle> handle_of(std::uint64_t id);
// The handle under `id`, taken out of the map in the same step: of the two that may tell a
// remote task to stop (the run's own loop on seeing its flag, and the queue's cancel), only the
// one that takes the handle does, so the provider hears it once.
std::optional<JobHandle> take_handle(std::uint64_t id);
void clear_handle(std::uint64_t id);

}  // namespace corvane::videogen
