#pragma once
// The progress line every media job sends: "video-edit:progress" with {"jobId","line"}, in that
// order. Listeners tell jobs apart by the id, so transcription, diarization, the cloud client and
// video editing share the one event.
#include "features/command_write/command_write.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace corvane::transcribe {

inline constexpr std::string_view kProgressEvent = "video-edit:progress";

using SinkPtr = std::shared_ptr<command_write::ProgressSink>;

void emit_progress(command_write::ProgressSink& sink, std::uint64_t job_id, std::string_view line);

}  // namespace corvane::transcribe
