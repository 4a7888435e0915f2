/*
 * Turns a dictated clip into plain text and holds two pieces of process-wide state, the suggested
 * prompt and the installed speech engine, each behind its own mutex. A transcription takes its own
 * reference to the engine, runs it under a fresh job id with a registered cancel flag, and reduces
 * the subtitle file it gets to the spoken words. Files are deleted last, once the text is in
 * memory.
 */
#include "features/chat/capture_studio.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/stt/cancels.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <system_error>

namespace corvane::chat {

namespace fs = std::filesystem;

namespace {

std::mutex prompt_mutex;
std::optional<std::string> suggested_prompt;

std::mutex engine_mutex;
std::shared_ptr<SpeechToText> engine;

// Atomic, so dictations running at the same time get different ids.
std::atomic<uint64_t> next_job_id{1};

bool is_timing_line(std::string_view line) { return line.find("-->") != std::string_view::npos; }

bool is_cue_number(std::string_view line) {
    if (line.empty()) return false;
    for (char c : line)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

namespace capture_studio_state {

std::optional<std::string> get_suggested_prompt() {
    std::lock_guard lock(prompt_mutex);
    return suggested_prompt;
}

void set_suggested_prompt(std::string prompt) {
    std::lock_guard lock(prompt_mutex);
    suggested_prompt = std::move(prompt);
}

void clear_suggested_prompt() {
    std::lock_guard lock(prompt_mutex);
    suggested_prompt.reset();
}

}  // namespace capture_studio_state

void set_speech_to_text(std::shared_ptr<SpeechToText> stt) {
    std::lock_guard lock(engine_mutex);
    engine = std::move(stt);
}

// Works line by line: "1", a timing line, "Hello", "world", an empty line, "2", a timing line and
// "again" come out as "Hello world again".
std::string subtitles_to_text(std::string_view subtitles) {
    std::string out;
    bool in_note = false;
    size_t start = 0;
    // A start equal to the size is still allowed and yields one last empty line; start then moves
    // past the size and the loop ends.
    while (start <= subtitles.size()) {
        size_t end = subtitles.find('\n', start);
        if (end == std::string_view::npos) end = subtitles.size();
        std::string_view line = trim_blanks(subtitles.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            in_note = false;
            continue;
        }
        // Such a line opens a block that is skipped up to the next empty line, so header fields
        // and style rules under it do not reach the text.
        if (line.substr(0, 6) == "WEBVTT" || line.substr(0, 4) == "NOTE" || line.substr(0, 5) == "STYLE") {
            in_note = true;
            continue;
        }
        if (in_note || is_cue_number(line) || is_timing_line(line)) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

Result<std::string> transcribe_clip(const std::string& clip_path, std::optional<std::string> language,
                                    std::optional<std::string> quality, std::optional<std::string> prompt) {
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as not found and does not throw.
    if (!fs::is_regular_file(clip_path, ec)) return fail("dictation clip not found: {}", clip_path);
    std::shared_ptr<SpeechToText> stt;
    {
        // The lock covers only the copy. The engine then stays alive through a long transcription
        // even if another is installed meanwhile, and the installer does not have to wait.
        std::lock_guard lock(engine_mutex);
        stt = engine;
    }
    if (!stt) return fail(std::string(kNoSpeechToText));

    // The flag lives in the registry of every media job, so the one cancel command stops a
    // dictation as it stops a render or a meeting transcription.
    const uint64_t job_id = next_job_id.fetch_add(1);
    TranscribeJob job{clip_path, std::move(language), std::move(quality), std::move(prompt), job_id,
                      transcribe::register_cancel(job_id)};
    Result<fs::path> subtitles = fail("dictation transcribe task panicked: no result");
    // Exceptions become error results here, so that clear_cancel below runs whatever the engine
    // does and no flag stays registered.
    try {
        subtitles = stt->transcribe(job);
    } catch (const std::exception& e) {
        subtitles = fail("dictation transcribe task panicked: {}", e.what());
    } catch (...) {
        subtitles = fail("dictation transcribe task panicked: unknown failure");
    }
    transcribe::clear_cancel(job_id);
    // The clip is the user's recording: it goes only once its words are safely out of it.
    if (!subtitles) return fail(subtitles.error());
    auto bytes = read_file_bytes(*subtitles);
    if (!bytes) return std::string();  // nothing read: the clip stays, so the words are not lost
    std::string text = subtitles_to_text(*bytes);
    // Errors from both removals are ignored: the words are already in `text` and are answered even
    // if a file stays behind.
    fs::remove(*subtitles, ec);
    fs::remove(clip_path, ec);
    return text;
}

}  // namespace corvane::chat
