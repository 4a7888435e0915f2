#include "features/video/narration.h"

#include "features/video/narration_records.h"

#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/stt/transcribe.h"
#include "features/tools_probe/tools_probe.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::video {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Result<TtsNarrateRequest> read_tts_narrate_request(const json& value) { return read_record<TtsNarrateRequest>(value); }
Result<VoiceCloneRequest> read_voice_clone_request(const json& value) { return read_record<VoiceCloneRequest>(value); }

ordered_json to_json(const std::vector<TtsVoice>& voices) {
    ordered_json out = ordered_json::array();
    for (const auto& voice : voices) out.push_back(write_record(voice));
    return out;
}

// ---- the system voice ----

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// "en-us" → "en_US"; none unless the code is two letters, "-", two letters.
std::optional<std::string> locale_of(std::string_view code) {
    if (code.size() != 5 || code[2] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 3u, 4u})
        if (!is_ascii_letter(code[i])) return std::nullopt;
    std::string locale(code);
    locale[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(locale[0])));
    locale[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(locale[1])));
    locale[2] = '_';
    locale[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(locale[3])));
    locale[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(locale[4])));
    return locale;
}

// Time left before `deadline`, at least a millisecond (0 would mean "no limit" to run_process).
std::chrono::milliseconds narration_left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

void narration_remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Result<void> write_text_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return fail("{}", std::strerror(errno ? errno : EIO));
    return ok();
}

}  // namespace

std::vector<TtsVoice> parse_voice_list(std::string_view listing) {
    std::vector<TtsVoice> voices;
    std::istringstream lines{std::string(listing)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto words = words_of(line);
        // Pty Language Age/Gender VoiceName File [Other Languages]; the heading has no number.
        if (words.size() < 5 || words[0].find_first_not_of("0123456789") != std::string_view::npos) continue;
        std::string_view code = words[1];
        std::string_view file = words[4];
        if (file.starts_with("mb/") || file.starts_with("mb-")) continue;
        auto locale = locale_of(code);
        if (!locale) continue;
        voices.push_back({std::string(code), *locale});
    }
    return voices;
}

std::vector<TtsVoice> tts_voices_blocking(const Tools& tools) {
    auto program = tools.which(kVoiceProgram);
    if (!program) return {};
    ProcessOptions options;
    options.argv = {*program, "--voices"};
    options.env = transcribe::media_child_env(false);
    options.timeout = tools.probe_limit;
    options.max_output = 1 << 20;
    auto run = run_process(options);
    if (!run || run->timed_out) return {};
    return parse_voice_list(to_utf8_lossy(run->out));
}

std::vector<std::string> voice_arguments(const fs::path& text_file, const fs::path& wav,
                                         const std::optional<std::string>& voice, std::optional<std::uint32_t> rate) {
    std::vector<std::string> args{"-f", tool_arg(text_file), "-w", tool_arg(wav)};
    if (voice && !voice->empty()) args.insert(args.end(), {"-v", *voice});
    if (rate) args.insert(args.end(), {"-s", std::to_string(*rate)});
    return args;
}

// ---- encode or mux ----

std::vector<std::string> mux_arguments(const fs::path& target, const fs::path& narration, const fs::path& output,
                                       double video_seconds, double narration_seconds) {
    const double ratio = video_seconds > 0.1 ? narration_seconds / video_seconds : 1.0;
    const std::string t = tool_arg(target), n = tool_arg(narration), o = tool_arg(output);
    if (ratio > 1.02 && ratio <= 2.0)
        return {"-y", "-i", t, "-i", n, "-filter_complex", fmt::format("[1:a]atempo={:.4f}[a]", ratio), "-map", "0:v:0",
                "-map", "[a]", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k", "-shortest", o};
    if (ratio > 2.0)
        return {"-y",      "-i",
                t,         "-i",
                n,         "-filter_complex",
                fmt::format("[0:v]tpad=stop_mode=clone:stop_duration={:.2f}[v]", narration_seconds - video_seconds),
                "-map",    "[v]",
                "-map",    "1:a:0",
                "-c:v",    "libx264",
                "-pix_fmt", "yuv420p",
                "-c:a",    "aac",
                "-b:a",    "160k",
                o};
    return {"-y", "-i", t, "-i", n, "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k", o};
}

Result<std::string> encode_or_mux_narration(const fs::path& narration, const fs::path& source,
                                            const std::optional<std::string>& mux_into, const std::string& ffmpeg,
                                            const CancelFlag& cancel, Clock::time_point deadline, const Tools& tools) {
    fs::path output;
    std::vector<std::string> args;
    if (mux_into && !mux_into->empty()) {
        const fs::path target = *mux_into;
        output = dedup_output_suffixed(target, "narrated");
        args = mux_arguments(target, narration, output, media_duration(target, tools).value_or(0),
                             media_duration(narration, tools).value_or(0));
    } else {
        output = dedup_sibling(source, "narration");
        args = {"-y", "-i", tool_arg(narration), "-c:a", "aac", "-b:a", "160k", tool_arg(output)};
    }
    // The name was free when chosen, so whatever a failed run left under it is ours.
    if (auto step = transcribe::run_ffmpeg_step(ffmpeg, args, cancel, deadline); !step) {
        narration_remove_quietly(output);
        return Failure(std::move(step).error());
    }
    if (!non_empty_file(output)) {
        narration_remove_quietly(output);
        return fail("narration produced no output file");
    }
    return answer_path(output);
}

Result<std::string> run_tts_narrate(const TtsNarrateRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                    const SinkPtr& sink, const Tools& tools, std::chrono::seconds limit) {
    const auto job_deadline = Clock::now() + limit;
    auto voice = tools.which(kVoiceProgram);
    if (!voice) return fail(std::string(kVoiceMissingForNarration));
    auto ffmpeg = tools.which("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found — install it for narration.");
    const std::string text(trim_white_space(req.text));
    if (text.empty()) return fail("no narration text");

    // One private folder per job: the text and the voice recording never sit under guessable
    // names in a shared folder, and both go with it whatever happens.
    auto made = make_private_scratch_dir();
    if (!made) return fail("write tts text: {}", made.error());
    RemovedFolder folder(*made);
    const std::string name = fmt::format("corvane-tts-{}-{}", ::getpid(), job_id);
    const fs::path text_file = folder.path() / (name + ".txt");
    const fs::path wav = folder.path() / (name + ".wav");
    if (auto written = write_text_file(text_file, text); !written) return fail("write tts text: {}", written.error());

    progress(sink, job_id, "Synthesizing voice…");
    ProcessOptions options;
    options.argv = {*voice};
    for (auto& arg : voice_arguments(text_file, wav, req.voice, req.rate)) options.argv.push_back(std::move(arg));
    options.env = transcribe::media_child_env(false);
    options.timeout = narration_left_until(job_deadline);
    options.max_output = 1 << 20;
    auto run = run_process(options);
    narration_remove_quietly(text_file);
    if (!run) return fail("failed to launch espeak-ng: {}", transcribe::launch_reason(run.error()));
    if (run->timed_out) return fail("say failed: timed out after {}s", limit.count());
    if (run->exit_code != 0) return fail("say failed: {}", tail_chars(to_utf8_lossy(run->err), 200));
    if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);

    const auto deadline = Clock::now() + limit;
    progress(sink, job_id, "Encoding…");
    return encode_or_mux_narration(wav, req.source_path, req.mux_into, *ffmpeg, cancel, deadline, tools);
}

// ---- the cloned voice ----

std::optional<fs::path> coqui_tts_bin() {
    auto dir = tools_probe::venv_dir("coqui-tts");
    if (!dir) return std::nullopt;
    fs::path bin = *dir / "bin" / "tts";
    if (!is_file(bin)) return std::nullopt;
    return bin;
}

std::optional<std::string> voice_reference_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return path_text(*home / ".corvane" / "voices");
}

bool voice_clone_available() {
    if (!coqui_tts_bin()) return false;
    return tools_probe::py_module_python("coqui-tts", "TTS").has_value();
}

std::vector<std::string> clone_arguments(const std::string& text, const fs::path& reference_wav,
                                         const std::string& language, const fs::path& output) {
    std::vector<std::string> args{"--model_name", std::string(kCloneModel)};
    // argparse reads a value that begins with "-" as the next option; joined to its key it is
    // always the text.
    if (text.starts_with("-"))
        args.push_back("--text=" + text);
    else
        args.insert(args.end(), {"--text", text});
    args.insert(args.end(), {"--speaker_wav", tool_arg(reference_wav), "--language_idx", language, "--out_path",
                             tool_arg(output)});
    return args;
}

Result<void> run_speech_program(const ProcessOptions& options, std::string_view name, std::string_view timed_out,
                                const CancelFlag& cancel, Clock::time_point deadline, std::uint64_t job_id,
                                const SinkPtr& sink) {
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch {}: {}", name, transcribe::launch_reason(spawned.error()));
    transcribe::KillOnDrop guard(std::move(*spawned));
    ChildProcess& child = guard.child();
    transcribe::OutputReaders readers;
    auto forward = [sink, job_id](std::string_view line) { progress(sink, job_id, line); };
    readers.start_lines(child.stdout_fd(), forward);
    readers.start_lines(child.stderr_fd(), forward);
    for (;;) {
        if (auto code = child.try_wait()) {
            readers.join();
            if (*code != 0 || child.signaled()) return fail("{} exited {}", name, child.signaled() ? -1 : *code);
            return ok();
        }
        if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
        if (Clock::now() >= deadline) return fail(std::string(timed_out));
        std::this_thread::sleep_for(kClonePoll);
    }
}

Result<std::string> run_voice_clone(const VoiceCloneRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                    const SinkPtr& sink, const Tools& tools, std::chrono::seconds limit) {
    auto tts = coqui_tts_bin();
    if (!tts) return fail("Coqui TTS not installed — install it in Settings → Tools.");
    auto ffmpeg = tools.which("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found.");
    const std::string text(trim_white_space(req.text));
    if (text.empty()) return fail("no narration text");
    if (!is_file(req.reference_path)) return fail("voice reference not found — record your voice first.");
    const std::string language = req.language && !req.language->empty() ? *req.language : "en";

    const auto deadline = Clock::now() + limit;
    // The converted recording of the user's voice and the cloned speech live in a private
    // folder of the job, removed on every way out.
    RemovedFolder folder(TRY(make_private_scratch_dir()));
    const fs::path reference_wav = folder.path() / fmt::format("corvane-vc-ref-{}-{}.wav", ::getpid(), job_id);
    const fs::path output_wav = folder.path() / fmt::format("corvane-vc-out-{}-{}.wav", ::getpid(), job_id);
    TRY(transcribe::run_ffmpeg_step(
        *ffmpeg, {"-y", "-i", tool_arg(req.reference_path), "-ac", "1", "-ar", "22050", tool_arg(reference_wav)}, cancel,
        deadline));

    progress(sink, job_id, kCloneStarted);
    ProcessOptions options;
    options.argv = {path_text(*tts)};
    for (auto& arg : clone_arguments(text, reference_wav, language, output_wav)) options.argv.push_back(std::move(arg));
    options.env = transcribe::media_child_env(true);
    TRY(run_speech_program(options, "tts", "voice clone timed out", cancel, deadline, job_id, sink));
    return encode_or_mux_narration(output_wav, req.source_path, req.mux_into, *ffmpeg, cancel, deadline, tools);
}

}  // namespace corvane::video
