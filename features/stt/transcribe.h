#pragma once
// Local speech-to-text: a media file becomes an SRT file beside it through whichever whisper
// command-line tool is installed. The helpers every media job shares live here too: the ffmpeg
// runner, the per-job work folder, the child guard, the one environment rule for media children,
// the line reader that forwards a child's output as progress, and the pyannoteAI token lookup.
#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/result.h"
#include "features/stt/cancels.h"
#include "features/stt/progress.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::transcribe {

// One transcription. Read from JSON with snake_case keys; null counts as absent for the three
// optional texts; unknown keys are skipped and a repeated key is an error.
struct VideoTranscribeRequest {
    std::string input_path;
    std::optional<std::string> language, model, prompt;
    bool word_timestamps = false;
};

// The reader's texts: "missing field `input_path`", "duplicate field `{}`", "invalid type: …,
// expected struct VideoTranscribeRequest".
Result<VideoTranscribeRequest> read_video_transcribe_request(const json& value);
Result<VideoTranscribeRequest> parse_video_transcribe_request(std::string_view text);

// The whisper tools, in the order they are looked for.
enum class WhisperKind { MlxWhisper, FasterWhisper, OpenAiWhisper, WhisperCpp };

struct WhisperBackend {
    WhisperKind kind;
    std::filesystem::path path;  // absolute
};

// "mlx-whisper", "faster-whisper", "openai-whisper", "whisper.cpp".
std::string_view display_name(WhisperKind kind);

// "mlx_whisper", "whisper-ctranslate2", "whisper", "whisper-cli", "whisper-cpp" on the outside
// tool search path, first found wins.
std::optional<WhisperBackend> detect_whisper();

inline constexpr std::string_view kNoWhisperBackend =
    "No whisper backend found. Install one (recommended on Apple Silicon): uv tool install mlx-whisper  "
    "(or: pipx install openai-whisper)";
inline constexpr std::string_view kNoGgmlModel =
    "whisper.cpp is installed but no ggml model was found. Download one (e.g. ggml-base.bin) or install "
    "mlx-whisper / openai-whisper for zero-config transcription.";

// Time limits of one transcription: the ffmpeg step and the tool each get this much.
inline constexpr std::chrono::seconds kStepLimit{1800};
// How often a running tool is asked whether it ended or should stop.
inline constexpr std::chrono::milliseconds kToolPoll{120};
inline constexpr std::chrono::milliseconds kFfmpegPoll{80};

// Transcribes req.input_path and answers the path of the SRT file written beside it. Progress
// goes to `sink` as "video-edit:progress" lines of `job_id`: "Normalizing audio…" (with ffmpeg),
// "Transcribing with {display name}…", "WHISPER_TOTAL {seconds}" (when ffprobe knows the
// duration), then every non-empty line the tool prints. A set cancel flag ends the tool's whole
// process group and answers "cancelled". Blocking: run it on the blocking pool.
Result<std::string> run_transcribe(const VideoTranscribeRequest& req, CancelFlag cancel, std::uint64_t job_id,
                                   SinkPtr sink);

// Runs ffmpeg with `args` (media-child environment, stdout null, stderr kept), polling every
// 80 ms: "failed to launch ffmpeg: {}", "wait failed: {}", "ffmpeg exited {code} — {last 300
// characters of stderr}", "cancelled", "ffmpeg timed out".
Result<void> run_ffmpeg_step(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                             CancelFlag cancel, std::chrono::steady_clock::time_point deadline);

// ---- pieces of the transcription, open for tests and for the other media jobs ----

// The model name for faster-whisper and openai-whisper: none "small"; "turbo", "large"
// ("large-v3"), "medium", "small" by substring; MLX names "small"; anything else unchanged.
std::string openai_model_from(const std::optional<std::string>& model);

// The MLX tool's model: the request's own when given (even empty), else by installed memory.
std::string mlx_model_for(const std::optional<std::string>& model, std::optional<std::uint64_t> memory_bytes);

// Where whisper.cpp models are looked for: <HOME>/.cache/whisper and <HOME>/Library/Application
// Support/whisper.cpp/models (only with HOME set), then the Homebrew and /usr/local folders.
std::vector<std::filesystem::path> ggml_model_folders();
// The preferred model in those folders: any "ggml-large…" file beats every "ggml-medium…" one,
// then small, base, any "ggml-"; the earlier folder wins within one size; ".bin" files only.
std::optional<std::filesystem::path> find_ggml_model(const std::vector<std::filesystem::path>& folders);

// What the argument list of a tool depends on besides the request.
struct ToolPlan {
    std::filesystem::path audio;       // the normalized copy, or the input itself
    std::filesystem::path output_dir;  // the input's folder
    std::string output_stem;           // the input's stem ("video" when it has none usable)
    std::optional<std::filesystem::path> ggml_model;  // whisper.cpp only
    bool gpu = false;                                   // faster-whisper and openai-whisper
    std::optional<std::uint64_t> memory_bytes;          // mlx-whisper without a model wish
};
// The tool's arguments after its executable.
std::vector<std::string> tool_arguments(WhisperKind kind, const VideoTranscribeRequest& req, const ToolPlan& plan);

// Whether python3 with torch sees a CUDA device; probed once per process, concurrent first
// callers wait for the one probe.
bool whisper_gpu_available();

// A duration in its shortest decimal form without exponent or trailing ".0" ("93.5", "93").
std::string shortest_decimal(double value);

// ---- shared by every media job ----

// A new private work folder "{prefix}-{pid}-{job}-XXXXXX" (mode 0700, unpredictable suffix) in
// TMPDIR, else the system's temporary folder.
Result<std::filesystem::path> make_work_folder(std::string_view prefix, std::uint64_t job_id);

// Removes the work folder it holds (with everything in it) however the job ends; an empty path
// does nothing.
using TempDirGuard = RemovedFolder;

// Owns a running child: dropping it kills the child's process group if the child still runs,
// and reaps it.
class KillOnDrop {
public:
    explicit KillOnDrop(ChildProcess child) : child_(std::move(child)) {}
    ~KillOnDrop();
    KillOnDrop(const KillOnDrop&) = delete;
    KillOnDrop& operator=(const KillOnDrop&) = delete;
    ChildProcess& child() { return child_; }

private:
    ChildProcess child_;
};

// The environment overrides of every media child (whisper tools, ffmpeg, the diarizer): PATH
// set to the outside-tool search path, CORVANE_PRO_VIDEO_EDIT=1 for the tools that read it, and
// the app's service secrets (CORVANE_RTZR_KEY, CORVANE_PYANNOTE_TOKEN) removed, since none of
// these programs needs them.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;
EnvOverrides media_child_env(bool pro_video_edit);

// Reads `fd` to its end (taking ownership: it is closed after) and calls `on_line` with every
// line trimmed of white space, empty lines skipped. Bytes that are not UTF-8 become U+FFFD and
// the line still goes out, so the child never blocks on a full pipe.
void forward_lines(int fd, const std::function<void(std::string_view)>& on_line);

// The system's reason out of ChildProcess's "spawn {argv0}: {reason}".
std::string launch_reason(const std::string& error);

// Reader threads over a child's output that outlive an early return: the killed child closes
// their pipes, and each holds its own copy of the descriptor, so they end by themselves.
class OutputReaders {
public:
    OutputReaders() = default;
    OutputReaders(const OutputReaders&) = delete;
    OutputReaders& operator=(const OutputReaders&) = delete;
    ~OutputReaders();
    // Runs `body` on a descriptor of its own (a copy of `fd`), which the body closes.
    void start(int fd, std::function<void(int)> body);
    // forward_lines on a copy of `fd`.
    void start_lines(int fd, std::function<void(std::string_view)> on_line);
    void join();

private:
    std::vector<std::thread> threads_;
};

// The pyannoteAI token: CORVANE_PYANNOTE_TOKEN first (from_environment true), then
// ~/.corvane/pyannote.token; trimmed, never empty.
struct PyannoteToken {
    std::string token;
    bool from_environment = false;
};
std::optional<PyannoteToken> pyannote_token();

// True for a non-blank token, or a back-end choice "pyannote" / "pyannoteai" (trimmed, any case).
bool wants_pyannote(const std::optional<std::string>& token, const std::optional<std::string>& backend);

}  // namespace corvane::transcribe
