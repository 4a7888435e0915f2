#pragma once
// The local speaker-diarization route: a bundled Python script (sherpa-onnx and numpy) run on a
// 16 kHz mono copy of the recording, its turns read back from the file it writes.
#include "core/result.h"
#include "features/stt/cancels.h"
#include "features/stt/diarize.h"
#include "features/stt/progress.h"

#include "core/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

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

// The second half of diarize_local, for a caller that already holds the 16 kHz mono WAV in its
// own work folder: writes the script there, runs it (TMPDIR pointing into `work`) and reads its
// "turns.json". Same errors from "Speaker diarization not installed …" on.
Result<std::vector<DiarTurn>> diarize_local_wav(const std::filesystem::path& wav, const std::filesystem::path& work,
                                                std::optional<std::int64_t> speakers, std::optional<double> threshold,
                                                CancelFlag cancel, std::chrono::steady_clock::time_point deadline,
                                                std::uint64_t job_id, SinkPtr sink);

// The models folder of the local route: <home>/.corvane/models/diarization; none without a home.
std::optional<std::filesystem::path> diarization_models_dir();

// The progress line that opens a local run: "Detecting speakers…" when `models` already holds
// the segmentation folder and an .onnx file, else the first-run line that mentions downloading.
std::string_view local_start_line(const std::filesystem::path& models);

// The script's output file: a JSON array whose elements are {"start", "end", "speaker"} objects
// (other keys ignored) or [start, end, speaker] arrays; speakers are integers only. Errors carry
// the reader's texts with the name "struct DiarTurn".
Result<DiarTurn> read_diar_turn(const json& value);
Result<std::vector<DiarTurn>> parse_diar_turns(std::string_view text);

// The synchronous command "diarization_available": true exactly when diarization_python finds
// an interpreter.
void register_diarization_available_command(commands::CommandTable& table);

// The embedded script's text, as written to "diarize.py".
std::string_view diarize_script();

}  // namespace corvane::transcribe
