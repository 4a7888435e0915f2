#pragma once
// The one generation queue of the process: jobs run one at a time in the order they came, the
// whole list mirrored into the workspace's job file and sent to every window after each change;
// a restarted app picks the list up again from that file.
#include "features/videogen/records.h"
#include "platform/app_handle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::videogen {

inline constexpr std::uint64_t kFirstQueueId = 1000001;
inline constexpr std::size_t kKeptFinished = 50;

std::uint64_t queue_enqueue(const AppHandle& app, const std::string& label, const std::string& price,
                            const VideoGenRequest& request);
std::vector<QueueJob> queue_status();
void queue_clear_done(const AppHandle& app);
// Sets the flag, cancels the remote task, marks the job; `done` when all that is over.
void queue_cancel(const AppHandle& app, std::uint64_t job_id, std::function<void()> done);
void queue_resume(const AppHandle& app, const std::string& cwd);

// Event and file from a snapshot of the list.
void queue_persist_and_emit(const AppHandle& app);
void spawn_queue_runner(const AppHandle& app);
// A path ("done"), or an error ("cancelled" when it holds that word, else "failed").
void finish_job(const AppHandle& app, std::uint64_t job_id, const Result<std::string>& result);
// The queue's part of recording a remote task.
void queue_record_handle(const AppHandle& app, std::uint64_t job_id, const JobHandle& handle);

void apply_result(QueueJob& job, const Result<std::string>& result);
// Drops the oldest finished jobs beyond the newest fifty.
void trim_finished(std::vector<QueueJob>& jobs);

// A fresh queue, for tests (the runner must be idle).
void queue_reset_for_tests();
// No runner and nothing pending.
bool queue_idle();

}  // namespace corvane::videogen
