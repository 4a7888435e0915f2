#pragma once
// The local speaker-diarization route: a bundled Python script (sherpa-onnx and numpy) run on a
// 16 kHz mono copy of the recording, its turns read back from the file it writes.
#include "core/result.h"
#include "features/stt/cancels.h"
#include "features/stt/diarize.h"
#include "features/stt/progress.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvane::transcribe {

// Speaker turns of `media` found on this machine. `speakers` fixes the speaker count when given,
// `threshold` the clustering threshold (0.5 when absent). Progress goes to `sink` as
// "video-edit:progress" lines of `job_id`; a set cancel flag ends the diarizer's whole process
// group and answers "cancelled". Blocking: run it on the blocking pool.
Result<std::vector<DiarTurn>> diarize_local(const std::filesystem::path& media, std::optional<std::int64_t> speakers,
                                            std::optional<double> threshold, CancelFlag cancel,
                                            std::uint64_t job_id, SinkPtr sink);

// The interpreter that can run the diarization script: the managed environment
// ~/.corvane/venvs/sherpa-onnx first, else python3 on the outside-tool search path, each only
// when it imports sherpa_onnx and numpy. Looked up afresh on every call, so an environment
// installed while the app runs is seen.
std::optional<std::filesystem::path> diarization_python();

}  // namespace corvane::transcribe
