#pragma once
// The cancel flags of every long media job of the process (transcriptions, meeting jobs,
// dictation, renders), keyed by the caller's job id. One command sets any of them, so a job is
// cancelled the same way whichever feature started it.
#include "core/cancel_registry.h"

#include <cstdint>

namespace corvane::transcribe {

// Shared by the registry and the job; it only ever goes from false to true.
using corvane::CancelFlag;

// Always a fresh false flag, replacing whatever that id had, so a reused id never starts out
// cancelled. The entry stays until clear_cancel.
CancelFlag register_cancel(std::uint64_t job_id);
void clear_cancel(std::uint64_t job_id);
// Sets the job's flag; an id without an entry is ignored.
void cancel(std::uint64_t job_id);

inline bool cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// The failure text of every cancelled job: the page shows it as a cancellation, not an error.
inline constexpr const char* kCancelled = "cancelled";

}  // namespace corvane::transcribe
