#pragma once
// A meeting recording becomes minutes beside it in three phases: speech-to-text (the Korean
// cloud service when it is configured, else local whisper), speaker detection, and writing.
// Speaker detection is best effort: when it fails the minutes are a transcript without speakers.
#include "core/result.h"
#include "features/stt/cancels.h"
#include "features/stt/diarize.h"
#include "features/stt/progress.h"
#include "features/stt/transcribe.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::meeting_minutes {

using transcribe::DiarTurn;

// The outside steps of a job. The pipeline's own decisions (which route, which fallback line,
// which layout) are tested against stand-ins for them.
struct MeetingSteps {
    using Transcribe = std::function<Result<std::string>(const transcribe::VideoTranscribeRequest&,
                                                         transcribe::CancelFlag, std::uint64_t, transcribe::SinkPtr)>;
    using Diarize = std::function<Result<std::vector<DiarTurn>>(
        const std::filesystem::path&, std::optional<std::uint32_t>, std::optional<float>, transcribe::CancelFlag,
        std::uint64_t, transcribe::SinkPtr)>;

    std::function<bool()> cloud_configured;
    Transcribe cloud;
    Transcribe local;
    Diarize diarize;
    // The model name for a quality preset.
    std::function<std::string(const std::optional<std::string>&)> model_for;
};

// The cloud service, local whisper and the diarizer of this build.
MeetingSteps default_meeting_steps();

struct MeetingRequest {
    std::filesystem::path audio;
    std::optional<std::string> language;  // exactly "ko" allows the cloud service
    std::optional<std::string> quality;
    std::optional<std::string> prompt;
    bool diarize = false;
};

// Runs the job on the calling thread and answers the path of the written minutes
// ("{stem}.minutes.md" beside the recording). Progress goes out as "video-edit:progress" lines
// of `job_id`. The caller registers and clears the job's cancel flag.
Result<std::string> run_meeting_transcribe(const std::string& audio_path, const std::optional<std::string>& language,
                                           const std::optional<std::string>& quality,
                                           const std::optional<std::string>& prompt, bool diarize,
                                           transcribe::CancelFlag cancel, std::uint64_t job_id,
                                           transcribe::SinkPtr sink);
// The same with the outside steps given.
Result<std::string> run_meeting_transcribe(const MeetingRequest& request, transcribe::CancelFlag cancel,
                                           std::uint64_t job_id, transcribe::SinkPtr sink,
                                           const MeetingSteps& steps);

// `meeting_transcribe {jobId, audioPath, language?, quality?, diarize?, prompt?}` on the blocking
// pool; the job counts as a running meeting job for the command's whole life.
void register_meeting_transcribe_command(commands::CommandTable& table);

}  // namespace corvane::meeting_minutes
