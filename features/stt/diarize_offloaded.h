#pragma once
// Speaker minutes for a transcript made elsewhere: the caller brings the SRT text, the recording
// is diarized here and the minutes are written beside it in the meeting pipeline's format.
// Speech-to-text is not run.
#include "core/result.h"
#include "features/stt/cancels.h"
#include "features/stt/meeting_transcribe.h"
#include "features/stt/progress.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::meeting_minutes {

struct OffloadedRequest {
    std::filesystem::path audio;
    std::string srt_text;
    std::string source_name;  // the minutes' source line, as given
};

// Runs on the calling thread and answers the path of the written minutes. A transcript without
// a cue is refused before the recording is touched; the diarizer's error is the answer
// unchanged. The turns are used as the diarizer gives them: no speaker is folded into another.
// The caller registers and clears the job's cancel flag.
Result<std::string> diarize_offloaded(const OffloadedRequest& request, transcribe::CancelFlag cancel,
                                      std::uint64_t job_id, transcribe::SinkPtr sink,
                                      const MeetingSteps::Diarize& diarize);

// `meeting_diarize_offloaded {jobId, audioPath, srtText, sourceName}` on the blocking pool; the
// job counts as a running meeting job for the command's whole life. `diarize` is the build's
// diarizer unless a test gives its own.
void register_meeting_diarize_offloaded_command(commands::CommandTable& table,
                                                MeetingSteps::Diarize diarize = transcribe::diarize_media_to_turns);

}  // namespace corvane::meeting_minutes
