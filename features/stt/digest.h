#pragma once
// A meeting's digest: a language model reads the minutes and answers one JSON object with the
// title, summary lines, decisions, action items, open questions, quotes and speakers. The
// record is kept pretty-printed beside the recording as "{stem}.digest.json", where the
// recordings library reads it back.
#include "core/json_record.h"
#include "core/result.h"
#include "features/stt/summary.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}
namespace corvane::command_write {
class ProgressSink;
}

namespace corvane::meeting_digest {

inline constexpr std::string_view kDigestProgressEvent = "meeting-digest:progress";
inline constexpr std::string_view kReadingLine = "1/2 · 전사 읽는 중…";
inline constexpr std::string_view kExtractingLine = "2/2 · 다이제스트 추출 중…";
inline constexpr std::string_view kDigestCutNote = "\n\n…(전사가 길어 일부만 사용합니다)";

// The system message of every digest request, exactly as the model is asked.
extern const std::string_view kDigestInstruction;

struct Decision {
    std::string text;
    std::optional<std::string> condition;
    bool operator==(const Decision&) const = default;
};

struct ActionItem {
    std::optional<std::string> owner;
    std::string task;
    std::optional<std::string> due;
    bool operator==(const ActionItem&) const = default;
};

struct KeyQuote {
    std::optional<double> ts_sec;  // seconds from the start of the meeting
    std::optional<std::string> speaker;
    std::string text;
    bool operator==(const KeyQuote&) const = default;
};

struct SpeakerRef {
    std::string label;  // a speaker label of the minutes
    std::optional<std::string> name;
    bool operator==(const SpeakerRef&) const = default;
};

struct MeetingDigest {
    std::string title;
    std::vector<std::string> tldr;
    std::vector<Decision> decisions;
    std::vector<ActionItem> action_items;
    std::vector<std::string> open_questions;
    std::vector<KeyQuote> key_quotes;
    std::vector<SpeakerRef> speakers;
    bool operator==(const MeetingDigest&) const = default;
};

// The first top-level JSON object of a model's reply, as a slice of it: from the first "{" to
// the brace that closes it, braces inside strings (escapes honoured) not counted. Nothing when
// there is no "{" or the object never closes.
std::optional<std::string_view> extract_json_object(std::string_view text);

// Reads `transcript_path`, asks the model for the digest, writes it to the digest sidecar
// (pretty, whole, replacing an earlier one) and answers it. Sends kReadingLine and
// kExtractingLine as kDigestProgressEvent {"line"}. Keeps the machine awake while it runs.
// Errors: "transcript not found: {}", "read transcript: {}", "transcript is empty", the chat
// client's texts, "LLM_UNREACHABLE: {endpoint} · {install hint}", "LLM returned an empty
// digest", "no JSON object in LLM reply: {first 200 characters}", "digest JSON parse: {}",
// "write digest: {}".
Result<MeetingDigest> meeting_digest_core(const std::string& transcript_path,
                                          const meeting_minutes::ModelSettings& settings,
                                          command_write::ProgressSink& sink);

// `meeting_digest {transcriptPath, presetId, endpoint, model, apiKey?}` on the blocking pool.
void register_meeting_digest_command(commands::CommandTable& table);

}  // namespace corvane::meeting_digest

// Missing keys keep their defaults; null only for the optional members; every key is written,
// absent optionals as null.
template <>
struct corvane::Record<corvane::meeting_digest::Decision> {
    using T = corvane::meeting_digest::Decision;
    static constexpr std::string_view name = "Decision";
    static constexpr auto fields = std::tuple{
        field("text", &T::text),
        field("condition", &T::condition, null_if_absent),
    };
};

template <>
struct corvane::Record<corvane::meeting_digest::ActionItem> {
    using T = corvane::meeting_digest::ActionItem;
    static constexpr std::string_view name = "ActionItem";
    static constexpr auto fields = std::tuple{
        field("owner", &T::owner, null_if_absent),
        field("task", &T::task),
        field("due", &T::due, null_if_absent),
    };
};

template <>
struct corvane::Record<corvane::meeting_digest::KeyQuote> {
    using T = corvane::meeting_digest::KeyQuote;
    static constexpr std::string_view name = "KeyQuote";
    static constexpr auto fields = std::tuple{
        field("ts_sec", &T::ts_sec, null_if_absent),
        field("speaker", &T::speaker, null_if_absent),
        field("text", &T::text),
    };
};

template <>
struct corvane::Record<corvane::meeting_digest::SpeakerRef> {
    using T = corvane::meeting_digest::SpeakerRef;
    static constexpr std::string_view name = "SpeakerRef";
    static constexpr auto fields = std::tuple{
        field("label", &T::label),
        field("name", &T::name, null_if_absent),
    };
};

template <>
struct corvane::Record<corvane::meeting_digest::MeetingDigest> {
    using T = corvane::meeting_digest::MeetingDigest;
    static constexpr std::string_view name = "MeetingDigest";
    static constexpr auto fields = std::tuple{
        field("title", &T::title),
        field("tldr", &T::tldr),
        field("decisions", &T::decisions),
        field("action_items", &T::action_items),
        field("open_questions", &T::open_questions),
        field("key_quotes", &T::key_quotes),
        field("speakers", &T::speakers),
    };
};
