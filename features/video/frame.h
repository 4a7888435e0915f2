#pragma once
// What every media job of the video editor shares: the outside tools it looks up, its progress
// lines, the reader that turns a child's output into such lines, the names of the files it
// writes beside its source, and the short ffprobe probes. The ffmpeg runner, the child guard
// and the cancel registry are the speech-to-text module's (features/stt), shared with its
// transcription jobs, so one cancel command stops either kind.
#include "core/json.h"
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

namespace corvane::video {

using transcribe::CancelFlag;
using transcribe::SinkPtr;

// The probes answer within this or count as failed.
inline constexpr std::chrono::seconds kProbeLimit{30};

// How the jobs find their programs. The defaults are the outside-tool lookup; tests point them
// elsewhere (a missing ffmpeg, a fake interpreter, a hung probe with a short limit).
struct Tools {
    // A program on the outside-tool search path.
    std::function<std::optional<std::string>(std::string_view)> which;
    // An interpreter that imports moviepy (the managed "moviepy" environment first).
    std::function<std::optional<std::string>()> moviepy_python;
    // How long an ffprobe probe may take.
    std::chrono::milliseconds probe_limit = kProbeLimit;
};
const Tools& system_tools();

// Every job is bounded by this, and so is each ffmpeg step within it.
inline constexpr std::chrono::seconds kJobLimit{1800};
// Long-running tools (auto-editor, MoviePy scripts) are asked this often whether they ended.
inline constexpr std::chrono::milliseconds kToolPoll{120};

// {"jobId", "line"} on "video-edit:progress"; an empty line sends nothing.
void progress(const SinkPtr& sink, std::uint64_t job_id, std::string_view line);

// The last n Unicode scalar values of UTF-8 text (all of it when it is shorter).
std::string tail_chars(std::string_view text, std::size_t n);

// A line longer than this goes out in pieces of this size.
inline constexpr std::size_t kMaxProgressLine = 16 * 1024;

// Splits a child's output into progress lines: CR and LF both end a line, the unfinished last
// line counts too, ESC "[" … up to the next ASCII letter is dropped (any other ESC only
// itself), lines are trimmed and empty ones send nothing. Feed it chunks, then finish().
class CrLineSplitter {
public:
    explicit CrLineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
    void feed(std::string_view bytes);
    void finish();

private:
    void complete();
    std::function<void(std::string_view)> on_line_;
    std::string line_;
};
// The line text as it goes out: UTF-8 repaired, terminal escapes removed, trimmed.
std::string clean_progress_line(std::string_view raw);

// Reads `fd` to its end (closing it afterwards) and sends every line as progress of `job_id`.
void stream_cr_progress(int fd, const SinkPtr& sink, std::uint64_t job_id);

// The first free "{stem}_{suffix}.{ext}" beside `input`, then "{stem}_{suffix}_{n}.{ext}" from
// n = 2. The suffix keeps ASCII letters, digits, "-" and "_" ("edited" when nothing is left);
// stem "video" and extension "mp4" stand in for missing or non-UTF-8 ones; a bare file name
// gives a bare name.
std::filesystem::path dedup_output_suffixed(const std::filesystem::path& input, std::string_view suffix);
// The same walk for audio results: always ".m4a", stem fallback "audio", the suffix unfiltered.
std::filesystem::path dedup_sibling(const std::filesystem::path& input, std::string_view suffix);
// The folder outputs of `input` go to: its parent, "" for a bare name, "." for none at all.
std::filesystem::path output_folder(const std::filesystem::path& input);
// The stem and extension outputs are named from, with their fallbacks.
std::string output_stem(const std::filesystem::path& input, std::string_view fallback);
std::string output_extension(const std::filesystem::path& input);

// The form a path is handed to a tool in: absolute, so that a name beginning with "-" is never
// read as an option and one holding ":" never as a protocol.
std::string tool_arg(const std::filesystem::path& path);
// A path as the answer of a job (invalid UTF-8 replaced).
std::string answer_path(const std::filesystem::path& path);

// True for an existing regular file (links followed).
bool is_file(const std::filesystem::path& path);
// True for an existing file longer than 0 bytes.
bool non_empty_file(const std::filesystem::path& path);

// The container duration by ffprobe, whatever its exit status; none when ffprobe is missing,
// fails to start, hangs past kProbeLimit or prints no number.
std::optional<double> media_duration(const std::filesystem::path& path, const Tools& tools = system_tools());
// Whether the file has an audio stream; true when ffprobe is missing or fails to run, so that a
// failed probe never drops sound.
bool has_audio_stream(const std::filesystem::path& path, const Tools& tools = system_tools());
// "30000/1001", "25": the rate; none for anything else and for a zero denominator.
std::optional<double> parse_frame_rate(std::string_view text);

struct VideoDims {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    double fps = 30;
};
// Width, height and frame rate of the first video stream; 1920×1080 at 30 when the probe gives
// no two sizes, 30 fps when the rate is missing or not positive.
VideoDims media_dims_fps(const std::filesystem::path& path, const Tools& tools = system_tools());
// The same from ffprobe's "width,height,rate" output text.
VideoDims parse_dims_fps(std::string_view probe_output);

}  // namespace corvane::video
