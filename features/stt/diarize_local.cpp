/*
 * Runs the bundled Python diarizer on a WAV file and reads its speaker turns back from a JSON
 * file. prepare_diarize_input makes the work folder and extracts the audio; diarize_local_wav
 * writes the script into that folder, starts it, forwards its output as progress and polls for
 * exit, cancellation and the deadline. diarize_local joins the two for a media file, and other
 * callers can use each half with their own deadline. The work folder must outlive the run, since
 * script, audio and result all lie in it.
 */
#include "features/stt/diarize_local.h"

#include "core/fs_write.h"
#include "core/json_record.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/stt/transcribe.h"
#include "features/tools_probe/tools_probe.h"
#include "platform/commands/command_table.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

// Describes a turn written as a JSON object. The specialization has to stand before the code below
// that reads a DiarTurn through it.
template <>
struct corvane::Record<corvane::transcribe::DiarTurn> {
    using T = corvane::transcribe::DiarTurn;
    static constexpr std::string_view name = "DiarTurn";
    static constexpr auto fields = std::tuple{
        field("start", &T::start, required),
        field("end", &T::end, required),
        field("speaker", &T::speaker, required),
    };
};

namespace corvane::transcribe {

namespace fs = std::filesystem;

// Generated at build time from diarize.py beside this file.
extern const char kDiarizeScript[];
// The length is kept apart from the bytes, so diarize_script() need not search for a terminator.
extern const std::size_t kDiarizeScriptSize;

namespace {

constexpr auto kLocalPoll = std::chrono::milliseconds(150);
// Applies to diarize_local only; diarize_local_wav obeys the deadline it is given.
constexpr auto kLocalLimit = std::chrono::seconds(1800);
constexpr std::string_view kSegmentationFolder = "sherpa-onnx-pyannote-segmentation-3-0";

// A value printed as "1" becomes "1.0", while "0.5" and "1e-05" stay as they are. The "n" in the
// search set leaves "nan" and "inf" alone.
std::string decimal_threshold(double value) {
    std::string text = fmt::format("{}", value);
    // The script reads it with float(); a whole number still reads as a decimal float.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string_view diarize_script() { return std::string_view(kDiarizeScript, kDiarizeScriptSize); }

// Accepts two shapes: an array in the fixed order start, end, speaker, so [0.0, 2.5, 1] is speaker
// 1 from 0 to 2.5 seconds, or else an object with named fields.
Result<DiarTurn> read_diar_turn(const json& value) {
    if (value.is_array()) {
        if (value.size() != 3)
            return fail("invalid length {}, expected struct DiarTurn with 3 elements", value.size());
        DiarTurn turn;
        turn.start = TRY(Decode<double>::from(value[0]));
        turn.end = TRY(Decode<double>::from(value[1]));
        turn.speaker = TRY(Decode<std::int64_t>::from(value[2]));
        return turn;
    }
    return read_record<DiarTurn>(value);
}

// All or nothing: the first bad item fails the whole text. An empty array is valid and gives no
// turns.
Result<std::vector<DiarTurn>> parse_diar_turns(std::string_view text) {
    return read_document(text, JsonLimits{}, [](const JsonDocument& document) -> Result<std::vector<DiarTurn>> {
        const json& root = document.root();
        if (!root.is_array()) return type_error(root, "a sequence");
        std::vector<DiarTurn> turns;
        turns.reserve(root.size());
        for (const auto& item : root) {
            if (item.is_array()) {
                turns.push_back(TRY(read_diar_turn(item)));
            } else {
                // Objects are read with the document as context, which read_diar_turn has no way
                // to pass on.
                turns.push_back(TRY(read_record<DiarTurn>(item, ReadContext{&document})));
            }
        }
        return turns;
    });
}

// Both the availability command and the run itself ask here, so they apply the same test.
std::optional<fs::path> diarization_python() {
    auto found = tools_probe::py_module_python("sherpa-onnx", "sherpa_onnx, numpy");
    if (!found) return std::nullopt;
    return fs::path(*found);
}

std::optional<fs::path> diarization_models_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "models" / "diarization";
}

// Only chooses the wording and downloads nothing. The plain line needs both the segmentation
// folder and a regular .onnx file directly in models; with either missing, or models unreadable,
// the user is told to expect a download.
std::string_view local_start_line(const fs::path& models) {
    std::error_code ec;
    bool segmentation = fs::is_directory(models / kSegmentationFolder, ec);
    bool embedding = false;
    fs::directory_iterator it(models, ec);
    if (!ec) {
        for (const auto& entry : it) {
            if (entry.path().extension() == ".onnx" && entry.is_regular_file(ec)) {
                embedding = true;
                break;
            }
        }
    }
    if (segmentation && embedding) return "Detecting speakers…";
    return "Detecting speakers · downloading models (first run)…";
}

// work must already exist and be private to this run. Every failure comes back as text, and a
// cancel as exactly kCancelled, so callers can tell it apart.
Result<std::vector<DiarTurn>> diarize_local_wav(const fs::path& wav, const fs::path& work,
                                                std::optional<std::int64_t> speakers, std::optional<double> threshold,
                                                CancelFlag cancel, std::chrono::steady_clock::time_point deadline,
                                                std::uint64_t job_id, SinkPtr sink) {
    auto progress = [&sink, job_id](std::string_view line) {
        if (sink) emit_progress(*sink, job_id, line);
    };
    auto python = diarization_python();
    if (!python) return fail("Speaker diarization not installed — install sherpa-onnx in Settings → Tools.");
    auto models = diarization_models_dir();
    if (!models) return fail("no HOME dir");

    const fs::path script = work / "diarize.py";
    if (auto written = write_file_atomic(script, diarize_script(), 0600); !written)
        return fail("script: {}", written.error());

    progress(local_start_line(*models));

    const fs::path turns_path = work / "turns.json";
    ProcessOptions options;
    // The script takes its arguments by position, so this order must match diarize.py. Without a
    // speaker count it gets "-1", and without a threshold "0.5".
    options.argv = {path_text(*python),
                    path_text(script),
                    path_text(wav),
                    path_text(*models),
                    path_text(turns_path),
                    speakers ? fmt::format("{}", *speakers) : std::string("-1"),
                    decimal_threshold(threshold.value_or(0.5))};
    options.env = media_child_env(true);
    // The script's part files go into the private work folder, never under guessable names in
    // the shared temporary folder.
    options.env.emplace_back("TMPDIR", path_text(work));
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch diarizer: {}", launch_reason(spawned.error()));
    // The cancel and timeout returns below do not stop the child themselves; they rely on guard,
    // which therefore has to own it from here on.
    KillOnDrop guard(std::move(*spawned));
    ChildProcess& child = guard.child();

    OutputReaders readers;
    auto forward = [sink, job_id](std::string_view line) {
        if (sink) emit_progress(*sink, job_id, line);
    };
    // Both pipes are drained while the child runs; a full pipe would block it and it would never
    // exit.
    readers.start_lines(child.stdout_fd(), forward);
    readers.start_lines(child.stderr_fd(), forward);

    for (;;) {
        // Exit is checked before cancel and deadline, so a finished run is not thrown away.
        // Joining the readers first lets the last output lines through before the result. A child
        // ended by a signal is reported as -1.
        if (auto code = child.try_wait()) {
            readers.join();
            if (*code != 0 || child.signaled()) return fail("diarizer exited {}", child.signaled() ? -1 : *code);
            break;
        }
        if (cancelled(cancel)) return fail(kCancelled);
        if (std::chrono::steady_clock::now() >= deadline) return fail("diarization timed out");
        std::this_thread::sleep_for(kLocalPoll);
    }

    // The turns come through a file because the script's standard output is forwarded as progress
    // lines.
    auto text = read_file_bytes(turns_path);
    if (!text) return fail("read turns: {}", text.error());
    auto turns = parse_diar_turns(*text);
    if (!turns) return fail("parse turns: {}", turns.error());
    return std::move(*turns);
}

Result<std::vector<DiarTurn>> diarize_local(const fs::path& media, std::optional<std::int64_t> speakers,
                                            std::optional<double> threshold, CancelFlag cancel, std::uint64_t job_id,
                                            SinkPtr sink) {
    // Started before the extraction, so the 1,800 seconds cover both steps.
    const auto deadline = std::chrono::steady_clock::now() + kLocalLimit;
    auto input = TRY(prepare_diarize_input(media, job_id, cancel, deadline));
    return diarize_local_wav(input.wav, input.work->path(), speakers, threshold, std::move(cancel), deadline, job_id,
                             std::move(sink));
}

Result<DiarizeInput> prepare_diarize_input(const fs::path& media, std::uint64_t job_id, const CancelFlag& cancel,
                                           std::chrono::steady_clock::time_point deadline) {
    auto ffmpeg = tools_probe::which("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found.");
    std::error_code ec;
    // These checks come before the work folder is made, so a refused call leaves nothing on disk.
    if (!fs::is_regular_file(media, ec)) return fail("file not found: {}", path_text(media));
    if (!home_dir()) return fail("no HOME dir");
    auto folder = make_work_folder("corvane-diar", job_id);
    if (!folder) return fail("workdir: {}", folder.error());
    // The guard takes the folder before ffmpeg starts, so a failed or cancelled extraction removes
    // it too. On success ownership passes to the caller, and the WAV lasts as long as the returned
    // value.
    DiarizeInput input{std::make_unique<TempDirGuard>(*folder), *folder / "audio.wav"};
    TRY(run_ffmpeg_step(*ffmpeg, {"-y", "-i", path_text(media), "-ac", "1", "-ar", "16000", path_text(input.wav)},
                        cancel, deadline));
    return input;
}

void register_diarization_available_command(commands::CommandTable& table) {
    table.sync("diarization_available", [](const commands::Args&, const commands::CallContext&) -> Result<ordered_json> {
        return ordered_json(diarization_python().has_value());
    });
}

}  // namespace corvane::transcribe
