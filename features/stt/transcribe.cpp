/*
 * Makes an .srt beside a recording by running a whisper command-line tool found on this machine.
 * run_transcribe picks the tool, has ffmpeg make a normalised mono WAV where it can, builds the
 * tool's arguments and then polls the child for its exit, a cancel or the deadline. Reader threads
 * drain the child's output meanwhile, and its lines become the job's progress. On an early return
 * the readers are detached before the child is killed, so what they use must outlive the function.
 * Separate helpers read the request record and look up the pyannote token.
 */
#include "features/stt/transcribe.h"

#include "core/fs_write.h"
#include "core/json_record.h"
#include "core/text.h"
#include "features/stt/whisper_model.h"
#include "features/tools_diag/stream.h"
#include "features/tools_probe/tools_probe.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane {

// Only input_path is marked required. The specialisation must come before the first use of
// read_record or parse_record with this type, so it stands ahead of the functions below.
template <>
struct Record<transcribe::VideoTranscribeRequest> {
    static constexpr std::string_view name = "VideoTranscribeRequest";
    static constexpr auto fields = std::tuple{
        field("input_path", &transcribe::VideoTranscribeRequest::input_path, required),
        field("language", &transcribe::VideoTranscribeRequest::language),
        field("model", &transcribe::VideoTranscribeRequest::model),
        field("prompt", &transcribe::VideoTranscribeRequest::prompt),
        field("word_timestamps", &transcribe::VideoTranscribeRequest::word_timestamps),
    };
};

namespace transcribe {

namespace fs = std::filesystem;

namespace {

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The stem as text, when there is one and it is UTF-8.
std::optional<std::string> utf8_stem(const fs::path& path) {
    std::string stem = path.stem().native();
    if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

// A child ended by a signal has no exit code of its own; messages show -1 for it.
int exit_code_of(const ChildProcess& child, int code) { return child.signaled() ? -1 : code; }

// Asks ffprobe for the bare duration in seconds. No ffprobe, a failed run or an answer that is not
// a positive number gives nothing, and the caller goes without the hint.
std::optional<double> probe_duration(const fs::path& input) {
    auto ffprobe = tools_probe::which("ffprobe");
    if (!ffprobe) return std::nullopt;
    ProcessOptions options;
    options.argv = {*ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", path_text(input)};
    // A probe that hangs must not hold the job: its answer is only a progress hint.
    options.timeout = std::chrono::seconds(60);
    options.max_output = 1 << 16;
    auto run = run_process(options);
    if (!run || !run->success()) return std::nullopt;
    std::string text(trim_white_space(to_utf8_lossy(run->out)));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "N/A" and "12.5 s" are refused. !(value > 0) also
    // refuses NaN, and HUGE_VAL catches a literal "inf", which sets no errno.
    if (errno != 0 || end != text.c_str() + text.size() || !(value > 0) || value == HUGE_VAL) return std::nullopt;
    return value;
}

}  // namespace

Result<VideoTranscribeRequest> read_video_transcribe_request(const json& value) {
    return read_record<VideoTranscribeRequest>(value);
}

Result<VideoTranscribeRequest> parse_video_transcribe_request(std::string_view text) {
    return parse_record<VideoTranscribeRequest>(text);
}

std::string_view display_name(WhisperKind kind) {
    switch (kind) {
        case WhisperKind::MlxWhisper: return "mlx-whisper";
        case WhisperKind::FasterWhisper: return "faster-whisper";
        case WhisperKind::OpenAiWhisper: return "openai-whisper";
        case WhisperKind::WhisperCpp: return "whisper.cpp";
    }
    return "whisper";
}

// The first program found wins, so the order is the preference: with both whisper and whisper-cli
// installed, whisper is used.
std::optional<WhisperBackend> detect_whisper() {
    static constexpr std::pair<std::string_view, WhisperKind> order[] = {
        {"mlx_whisper", WhisperKind::MlxWhisper},     {"whisper-ctranslate2", WhisperKind::FasterWhisper},
        {"whisper", WhisperKind::OpenAiWhisper},      {"whisper-cli", WhisperKind::WhisperCpp},
        {"whisper-cpp", WhisperKind::WhisperCpp},
    };
    for (auto [program, kind] : order)
        if (auto path = tools_probe::which(program)) return WhisperBackend{kind, fs::path(*path)};
    return std::nullopt;
}

// Maps a model name, mlx repository names included, to one for the tools that do not take those.
// Turbo is tested before large, since "whisper-large-v3-turbo" holds both. An mlx name without a
// listed size falls back to small: "mlx-community/whisper-tiny" gives "small", whereas a plain
// "tiny" passes unchanged.
std::string openai_model_from(const std::optional<std::string>& model) {
    if (!model) return "small";
    const std::string& m = *model;
    auto has = [&](std::string_view part) { return m.find(part) != std::string::npos; };
    if (has("turbo")) return "turbo";
    if (has("large")) return "large-v3";
    if (has("medium")) return "medium";
    if (has("small")) return "small";
    if (has("mlx-community") || (m.size() >= 4 && m.compare(m.size() - 4, 4, "-mlx") == 0)) return "small";
    return m;
}

// A given name is used untouched, unlike in openai_model_from. The memory size matters only
// without one, which is why run_transcribe asks for it only then.
std::string mlx_model_for(const std::optional<std::string>& model, std::optional<std::uint64_t> memory_bytes) {
    if (model) return *model;
    // The quality rule without a quality is the memory rule alone.
    return resolve_whisper_model(std::nullopt, memory_bytes);
}

std::vector<fs::path> ggml_model_folders() {
    std::vector<fs::path> folders;
    if (const char* home = std::getenv("HOME")) {
        folders.push_back(fs::path(home) / ".cache/whisper");
        folders.push_back(fs::path(home) / "Library/Application Support/whisper.cpp/models");
    }
    folders.emplace_back("/opt/homebrew/share/whisper-cpp/models");
    folders.emplace_back("/opt/homebrew/share/whisper.cpp/models");
    folders.emplace_back("/usr/local/share/whisper-cpp/models");
    return folders;
}

// The prefix loop is the outer one, so model size beats folder order: a ggml-large file in the
// last folder is chosen over a ggml-small in the first. The bare "ggml-" at the end accepts other
// sizes. Among files of one prefix in one folder the directory's own order decides, which is not
// specified.
std::optional<fs::path> find_ggml_model(const std::vector<fs::path>& folders) {
    static constexpr std::string_view prefixes[] = {"ggml-large", "ggml-medium", "ggml-small", "ggml-base", "ggml-"};
    for (auto prefix : prefixes) {
        for (const auto& folder : folders) {
            std::error_code ec;
            fs::directory_iterator it(folder, ec), end;
            // A missing or unreadable folder sets ec and is passed over; a failing increment ends
            // that folder the same way.
            for (; !ec && it != end; it.increment(ec)) {
                std::string name = to_utf8_lossy(it->path().filename().native());
                if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
                    name.compare(name.size() - 4, 4, ".bin") == 0)
                    return it->path();
            }
        }
    }
    return std::nullopt;
}

// Builds the arguments that follow the program's path. The tools spell like options differently,
// mlx_whisper with hyphens, whisper and whisper-ctranslate2 with underscores, so each kind has its
// own list. An .srt must stay among the outputs, since run_transcribe looks for it.
std::vector<std::string> tool_arguments(WhisperKind kind, const VideoTranscribeRequest& req, const ToolPlan& plan) {
    const std::string audio = path_text(plan.audio);
    const std::string out_dir = path_text(plan.output_dir);
    std::vector<std::string> args;
    switch (kind) {
        case WhisperKind::MlxWhisper:
            args = {audio, "--model", mlx_model_for(req.model, plan.memory_bytes), "--output-dir", out_dir,
                    "--output-format", "srt", "--task", "transcribe", "--condition-on-previous-text", "False",
                    "--verbose", "True"};
            if (present(req.language)) args.insert(args.end(), {"--language", *req.language});
            if (present(req.prompt)) args.insert(args.end(), {"--initial-prompt", *req.prompt});
            break;
        case WhisperKind::FasterWhisper:
            // Word timestamps need a format that can hold them, hence "all", which still includes
            // the .srt.
            args = {audio, "--model", openai_model_from(req.model), "--output_dir", out_dir, "--output_format",
                    req.word_timestamps ? "all" : "srt", "--task", "transcribe", "--vad_filter", "True",
                    "--condition_on_previous_text", "False"};
            if (plan.gpu)
                args.insert(args.end(), {"--device", "cuda", "--compute_type", "int8_float16"});
            else
                args.insert(args.end(), {"--device", "cpu", "--compute_type", "int8"});
            if (present(req.prompt)) args.insert(args.end(), {"--initial_prompt", *req.prompt});
            if (req.word_timestamps) args.insert(args.end(), {"--word_timestamps", "True"});
            break;
        case WhisperKind::OpenAiWhisper:
            args = {audio, "--model", openai_model_from(req.model), "--output_dir", out_dir, "--output_format", "srt",
                    "--task", "transcribe", "--condition_on_previous_text", "False"};
            // Whisper does not support half precision on the CPU, so it is turned off there.
            if (plan.gpu)
                args.insert(args.end(), {"--device", "cuda", "--fp16", "True"});
            else
                args.insert(args.end(), {"--fp16", "False"});
            if (present(req.language)) args.insert(args.end(), {"--language", *req.language});
            break;
        case WhisperKind::WhisperCpp:
            // -of takes the output path without its extension and -osrt adds it: for /v/talk.mp4,
            // "-of /v/talk" gives /v/talk.srt.
            args = {"-m", plan.ggml_model ? path_text(*plan.ggml_model) : std::string(), "-f", audio, "-osrt", "-of",
                    path_text(plan.output_dir / plan.output_stem)};
            if (present(req.language)) args.insert(args.end(), {"-l", *req.language});
            break;
    }
    return args;
}

// Runs the probe once per process, in the static's initialiser; other threads wait for it. The
// answer is kept even when the probe failed or timed out, so a GPU that becomes usable later is
// noticed only after a restart.
bool whisper_gpu_available() {
    static const bool available = [] {
        ProcessOptions options;
        options.argv = {"python3", "-c", "import torch, sys; sys.exit(0 if torch.cuda.is_available() else 1)"};
        // Importing torch cold takes tens of seconds; a probe hung beyond that means no GPU.
        options.timeout = tools_probe::import_timeout;
        options.max_output = 1 << 16;
        auto run = run_process(options);
        return run && run->success();
    }();
    return available;
}

// Writes a number without an exponent or a trailing ".0": 90.0 gives "90", 12.5 gives "12.5". A
// form such as "1e-05" is redone with 17 decimals and stripped of its trailing zeros, which gives
// "0.00001".
std::string shortest_decimal(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of("eE") != std::string::npos) {
        text = fmt::format("{:.17f}", value);
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

// mkdtemp fills in the six X characters within templ itself and creates a folder that did not
// exist before. An empty TMPDIR counts as unset. Removing the folder is left to the caller.
Result<fs::path> make_work_folder(std::string_view prefix, std::uint64_t job_id) {
    fs::path base;
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        base = tmp;
    else
        base = "/tmp";
    std::string templ = path_text(base / fmt::format("{}-{}-{}-XXXXXX", prefix, ::getpid(), job_id));
    if (!::mkdtemp(templ.data())) return fail("create work folder in {}: {}", path_text(base), std::strerror(errno));
    return fs::path(templ);
}

// A child that has already ended is left alone; one still running is killed and then waited for,
// so that no zombie is left. The early returns for cancel and time-out rely on this.
KillOnDrop::~KillOnDrop() {
    if (child_.pid() <= 0) return;
    if (!child_.try_wait()) {
        child_.kill_group(SIGKILL);
        child_.wait();
    }
}

EnvOverrides media_child_env(bool pro_video_edit) {
    EnvOverrides env;
    env.emplace_back("PATH", tools_probe::augmented_path_inner());
    if (pro_video_edit) env.emplace_back("CORVANE_PRO_VIDEO_EDIT", "1");
    env.emplace_back("CORVANE_RTZR_KEY", std::nullopt);
    env.emplace_back("CORVANE_PYANNOTE_TOKEN", std::nullopt);
    return env;
}

// Keeps what follows the last ": ", so "spawn x: No such file or directory" gives just the
// system's reason. Text without that mark is returned whole.
std::string launch_reason(const std::string& error) {
    auto colon = error.rfind(": ");
    return colon == std::string::npos ? error : error.substr(colon + 2);
}

// Detaches instead of joining: on an early return the child may still be alive with its pipes
// open, and a join would block. What a body captures must therefore be held by value or shared
// pointer.
OutputReaders::~OutputReaders() {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.detach();
}

// Gives the thread its own duplicate of the descriptor, so it can go on reading when the child
// object has closed the original. The body takes over the duplicate and must close it.
void OutputReaders::start(int fd, std::function<void(int)> body) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) throw std::system_error(errno, std::generic_category(), "failed to spawn thread");
    threads_.emplace_back([own, body = std::move(body)] { body(own); });
}

void OutputReaders::start_lines(int fd, std::function<void(std::string_view)> on_line) {
    start(fd, [on_line = std::move(on_line)](int own) { forward_lines(own, on_line); });
}

void OutputReaders::join() {
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

// Reads until end of file or an error, passes on trimmed lines without the blank ones, then closes
// fd, which it owns.
void forward_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    // The install log's splitter: 8 KiB reads, line feeds end lines, bad bytes become U+FFFD and
    // an endless line goes out in bounded pieces.
    tools_diag::LineSplitter splitter([&](std::string_view line) {
        std::string_view trimmed = trim_white_space(line);
        if (!trimmed.empty()) on_line(trimmed);
    });
    std::string buffer(splitter.read_size(), '\0');
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    splitter.finish();
    ::close(fd);
}

// Polls for exit, cancel and deadline, the exit first, so a run that is already done counts as
// done even when a cancel comes at the same moment.
Result<void> run_ffmpeg_step(const fs::path& ffmpeg, const std::vector<std::string>& args, CancelFlag cancel,
                             std::chrono::steady_clock::time_point deadline) {
    ProcessOptions options;
    options.argv.push_back(path_text(ffmpeg));
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = media_child_env(false);
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch ffmpeg: {}", launch_reason(spawned.error()));
    KillOnDrop guard(std::move(*spawned));
    ChildProcess& child = guard.child();

    // Only the end of stderr is ever shown; a tail big enough for 300 characters is kept.
    auto tail = std::make_shared<std::pair<std::mutex, std::string>>();
    // Declared after guard, so destroyed before it: the readers are detached, then the child is
    // killed, which closes its pipe ends and lets the threads run out. The tail is shared so that
    // such a thread can still write to it.
    OutputReaders readers;
    // Output is read and thrown away, because a full pipe that nobody reads would stall ffmpeg.
    readers.start_lines(child.stdout_fd(), [](std::string_view) {});
    readers.start(child.stderr_fd(), [tail](int own) {
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(own, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(tail->first);
            tail->second.append(buffer, static_cast<size_t>(n));
            // Cut back to 8,192 bytes once past 16,384, so the erase is not made on each read. 300
            // characters need at most 1,200 bytes in UTF-8.
            if (tail->second.size() > 16384) tail->second.erase(0, tail->second.size() - 8192);
        }
        ::close(own);
    });
    for (;;) {
        if (auto code = child.try_wait()) {
            // The process has exited, but its last output may still be in the pipe; joining
            // completes the tail before it is used.
            readers.join();
            if (*code == 0 && !child.signaled()) return ok();
            std::string err;
            {
                std::lock_guard lock(tail->first);
                err = tail->second;
            }
            std::string text = to_utf8_lossy(err);
            // Notes where each character begins, so the cut cannot fall inside one: with 450
            // characters, starts[150] is where the last 300 begin.
            std::vector<size_t> starts;
            for (size_t i = 0; i < text.size();) {
                starts.push_back(i);
                i += code_point_at(text, i).second;
            }
            if (starts.size() > 300) text.erase(0, starts[starts.size() - 300]);
            return fail("ffmpeg exited {} — {}", exit_code_of(child, *code), text);
        }
        if (cancelled(cancel)) return fail(kCancelled);
        if (std::chrono::steady_clock::now() >= deadline) return fail("ffmpeg timed out");
        std::this_thread::sleep_for(kFfmpegPoll);
    }
}

// Answers the path of the .srt or a message; sink may be null. A missing whisper tool or input
// file ends it at once. The ffmpeg step is optional: when it cannot run or fails, the input itself
// stays the audio.
Result<std::string> run_transcribe(const VideoTranscribeRequest& req, CancelFlag cancel, std::uint64_t job_id,
                                   SinkPtr sink) {
    auto backend = detect_whisper();
    if (!backend) return fail(std::string(kNoWhisperBackend));
    const std::string name(display_name(backend->kind));

    const fs::path input(req.input_path);
    std::error_code ec;
    if (!fs::is_regular_file(input, ec)) return fail("video not found: {}", req.input_path);

    const fs::path output_dir = input.has_parent_path() ? input.parent_path() : fs::path(".");
    const fs::path srt = fs::path(input).replace_extension("srt");
    const auto ffmpeg_deadline = std::chrono::steady_clock::now() + kStepLimit;
    auto progress = [&](std::string_view line) {
        if (sink) emit_progress(*sink, job_id, line);
    };

    auto ffmpeg = tools_probe::which("ffmpeg");
    if (ffmpeg) progress("Normalizing audio…");

    fs::path audio = input;
    std::optional<TempDirGuard> kept;
    if (auto stem = utf8_stem(input); ffmpeg && stem) {
        if (auto folder = make_work_folder("corvane-pp", job_id)) {
            // The WAV takes the input's stem because whisper tools name their output after the
            // audio file: talk.wav gives talk.srt in the input's folder, the path checked at the
            // end.
            fs::path wav = *folder / (*stem + ".wav");
            auto step = run_ffmpeg_step(*ffmpeg,
                                        {"-y", "-i", req.input_path, "-af", "highpass=f=80,loudnorm=I=-16:TP=-1.5",
                                         "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", path_text(wav)},
                                        cancel, ffmpeg_deadline);
            if (step && fs::is_regular_file(wav, ec)) {
                audio = wav;
                kept.emplace(*folder);
            } else {
                fs::remove_all(*folder, ec);
            }
        }
    }

    ToolPlan plan;
    plan.audio = audio;
    plan.output_dir = output_dir;
    plan.output_stem = utf8_stem(input).value_or("video");
    // Only what the chosen tool needs is looked up, as the GPU probe alone may take tens of
    // seconds.
    switch (backend->kind) {
        case WhisperKind::WhisperCpp:
            plan.ggml_model = find_ggml_model(ggml_model_folders());
            if (!plan.ggml_model) return fail(std::string(kNoGgmlModel));
            break;
        case WhisperKind::FasterWhisper:
        case WhisperKind::OpenAiWhisper: plan.gpu = whisper_gpu_available(); break;
        case WhisperKind::MlxWhisper:
            if (!req.model) plan.memory_bytes = installed_memory_bytes();
            break;
    }

    ProcessOptions options;
    options.argv.push_back(path_text(backend->path));
    for (auto& arg : tool_arguments(backend->kind, req, plan)) options.argv.push_back(std::move(arg));
    options.env = media_child_env(true);

    progress(fmt::format("Transcribing with {}…", name));
    if (auto seconds = probe_duration(input)) progress(fmt::format("WHISPER_TOTAL {}", shortest_decimal(*seconds)));

    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch {}: {}", name, launch_reason(spawned.error()));
    KillOnDrop guard(std::move(*spawned));
    ChildProcess& child = guard.child();

    OutputReaders readers;
    // sink is captured by value, unlike in progress, because a detached reader may call this after
    // the function has returned. Two threads run it, so lines of stdout and stderr can reach the
    // sink at the same time.
    auto forward = [sink, job_id](std::string_view line) {
        if (sink) emit_progress(*sink, job_id, line);
    };
    readers.start_lines(child.stdout_fd(), forward);
    readers.start_lines(child.stderr_fd(), forward);

    // A fresh limit: time spent on ffmpeg and the probes does not count against the tool.
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    for (;;) {
        if (auto code = child.try_wait()) {
            readers.join();
            if (*code != 0 || child.signaled()) return fail("{} exited with code {}", name, exit_code_of(child, *code));
            // Exit code 0 alone is not enough. On an error file_size returns the greatest value,
            // which would pass the > 0 test, so ec is looked at last.
            if (fs::is_regular_file(srt, ec) && fs::file_size(srt, ec) > 0 && !ec) return path_text(srt);
            return fail("{} finished but produced no .srt", name);
        }
        if (cancelled(cancel)) return fail(kCancelled);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("{} timed out after {}s", name, kStepLimit.count());
        std::this_thread::sleep_for(kToolPoll);
    }
}

// The environment comes first, then the file in the home folder; a value that is blank or not
// UTF-8 is passed over. The flag is true for a token from the environment.
std::optional<PyannoteToken> pyannote_token() {
    if (const char* env = std::getenv("CORVANE_PYANNOTE_TOKEN"); env && is_valid_utf8(env)) {
        std::string token(trim_white_space(env));
        if (!token.empty()) return PyannoteToken{std::move(token), true};
    }
    if (auto home = home_dir()) {
        auto bytes = read_file_bytes(*home / ".corvane" / "pyannote.token");
        if (bytes && is_valid_utf8(*bytes)) {
            std::string token(trim_white_space(*bytes));
            if (!token.empty()) return PyannoteToken{std::move(token), false};
        }
    }
    return std::nullopt;
}

// A token that is not blank is enough, whatever the backend says. Otherwise the backend decides,
// trimmed and with ASCII letters lowered: " PyannoteAI " counts, an unset one does not.
bool wants_pyannote(const std::optional<std::string>& token, const std::optional<std::string>& backend) {
    if (token && !trim_white_space(*token).empty()) return true;
    if (!backend) return false;
    std::string choice(trim_white_space(*backend));
    for (char& c : choice)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return choice == "pyannote" || choice == "pyannoteai";
}

}  // namespace transcribe
}  // namespace corvane
