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

// Speaker turns of `media`, blocking for the whole run (at most 30 minutes, the audio extraction
// included). The caller registers the job's cancel flag before and clears it after. The audio is
// first reduced to 16 kHz mono in a private work folder, removed however the call ends; the
// route is then chosen anew from the environment: the managed service, the pyannoteAI API, or
// the local diarizer (after the fallback line when a service was asked for but cannot be
// reached). A failing route is not retried on another; "cancelled" is the text of a cancel on
// every route.
Result<std::vector<DiarTurn>> diarize_media_to_turns(const std::filesystem::path& media,
                                                     std::optional<std::uint32_t> speakers,
                                                     std::optional<float> threshold, CancelFlag cancel,
                                                     std::uint64_t job_id, SinkPtr sink);

}  // namespace corvane::transcribe
