#pragma once
// Who spoke when in a recording: speaker turns for the meeting minutes and the transcript-driven
// video editing.
#include "core/result.h"
#include "features/stt/cancels.h"
#include "features/stt/progress.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvane::transcribe {

// One speaker turn. Speaker numbers are the diarizer's own, compared and sorted as signed
// integers; the minutes number speakers by them, not by who speaks first.
struct DiarTurn {
    double start = 0.0;  // seconds from the beginning of the recording
    double end = 0.0;
    std::int64_t speaker = 0;

    bool operator==(const DiarTurn&) const = default;
};

// Speaker turns of `media`, blocking for the whole run. The caller registers the job's cancel
// flag before and clears it after. This build has no diarizer: it answers
// "speaker diarization: not available in this build", which callers treat like any other
// diarization failure.
Result<std::vector<DiarTurn>> diarize_media_to_turns(const std::filesystem::path& media,
                                                     std::optional<std::uint32_t> speakers,
                                                     std::optional<float> threshold, CancelFlag cancel,
                                                     std::uint64_t job_id, SinkPtr sink);

}  // namespace corvane::transcribe
