/*
 * Keeps one process-wide registry, built on first use, and passes each call for a job id on to it.
 */
#include "features/stt/cancels.h"

namespace corvane::transcribe {

namespace {
CancelRegistry& registry() {
    static CancelRegistry r;
    return r;
}
}  // namespace

CancelFlag register_cancel(std::uint64_t job_id) { return registry().add(job_id); }

void clear_cancel(std::uint64_t job_id) { registry().remove(job_id); }

void cancel(std::uint64_t job_id) { registry().cancel(job_id); }

}  // namespace corvane::transcribe
