#pragma once
// A recording's minutes (or any transcript text file) turned into a structured Korean summary by
// a language model, written beside the recording as "{stem}.summary.md". The phone jobs call
// meeting_summarize_core directly; the page calls the command `meeting_summarize`.
//
// The digest (features/stt/digest.h) asks the same model about the same minutes in the same way,
// so the pieces both share (reading the transcript, the length cut, one chat request with the
// unreachable-endpoint advice) are offered here too.
#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::commands {
class CommandTable;
}
namespace corvane::command_write {
class ProgressSink;
}

namespace corvane::meeting_minutes {

inline constexpr std::string_view kSummaryProgressEvent = "meeting-summary:progress";
inline constexpr std::string_view kReadingLine = "1/2 · 전사 읽는 중…";
inline constexpr std::string_view kSummarizingLine = "2/2 · 요약 생성 중…";

// The system message of every summary request, exactly as the model is asked.
extern const std::string_view kSummaryInstruction;

// Longer transcripts are cut to this many characters (Unicode scalar values) and get a note.
inline constexpr std::size_t kTranscriptCharLimit = 24'000;
inline constexpr std::string_view kSummaryCutNote = "\n\n…(전사가 길어 일부만 요약합니다)";

// Where and how to ask the model. An empty key counts as none: no authorization is sent.
struct ModelSettings {
    std::string preset_id;
    std::string endpoint;
    std::string model;
    std::optional<std::string> api_key;
    // The whole request's limit; a request that runs out counts as an unreachable endpoint.
    std::chrono::milliseconds timeout{30'000};
};

// Writes the summary of `transcript_path` to its summary sidecar (replacing an earlier one
// whole) and answers that path (bytes that are not UTF-8 replaced by U+FFFD). Sends
// kReadingLine and kSummarizingLine as kSummaryProgressEvent {"line"}. Keeps the machine awake
// while it runs. Errors: "transcript not found: {}", "read transcript: {}", "transcript is
// empty", the chat client's own texts, "LLM_UNREACHABLE: {endpoint} · {install hint}" for a
// network error or time-out, "LLM returned an empty summary", "write summary: {}".
Result<std::string> meeting_summarize_core(command_write::ProgressSink& sink, const std::string& transcript_path,
                                           const ModelSettings& settings);

// `meeting_summarize {transcriptPath, presetId, endpoint, model, apiKey?}` on the blocking pool.
void register_meeting_summarize_command(commands::CommandTable& table);

// ---- shared with the digest ----

// The transcript read whole as UTF-8 ("read transcript: {}"; "transcript is empty" when only
// white space). The caller has checked that the path names a regular file.
Result<std::string> read_transcript(const std::filesystem::path& path);

// The first `count` characters (Unicode scalar values) of UTF-8 `text`, or all of it.
std::string_view first_chars(std::string_view text, std::size_t count);

// `text` (UTF-8) when it has at most kTranscriptCharLimit characters, else its first
// kTranscriptCharLimit characters followed by `note`.
std::string cut_transcript(std::string_view text, std::string_view note);

// The user message that carries the transcript.
std::string transcript_message(std::string_view text);

// One non-streaming request (no tools, no sampling settings): `instruction` as the system
// message, `user_text` as the user message. `before_request` runs once the client is built,
// right before it is sent. Answers the reply's text as given (tool calls ignored).
Result<std::string> ask_model(const ModelSettings& settings, std::string_view instruction, std::string user_text,
                              const std::function<void()>& before_request);

}  // namespace corvane::meeting_minutes
