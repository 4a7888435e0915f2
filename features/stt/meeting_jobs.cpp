#include "features/stt/meeting_jobs.h"

#include <atomic>

namespace corvane::stt {

namespace {
std::atomic<int> active_jobs{0};
}

int meeting_jobs_active() { return active_jobs.load(std::memory_order_acquire); }

MeetingJobGuard::MeetingJobGuard() { active_jobs.fetch_add(1, std::memory_order_acq_rel); }
MeetingJobGuard::~MeetingJobGuard() { active_jobs.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace corvane::stt
