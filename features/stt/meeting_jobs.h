#pragma once
// How many meeting transcription and diarization jobs are running. Quitting is refused while any
// is, because an interrupted job loses the recording's transcript.
namespace corvane::stt {

int meeting_jobs_active();

// Counts one job for as long as it lives.
class MeetingJobGuard {
public:
    MeetingJobGuard();
    ~MeetingJobGuard();
    MeetingJobGuard(const MeetingJobGuard&) = delete;
    MeetingJobGuard& operator=(const MeetingJobGuard&) = delete;
};

}  // namespace corvane::stt
