/*
 * Turns a meeting transcript into a structured digest saved beside it. The text is read, shortened
 * if needed and sent to a language model with a fixed instruction; the JSON object is then cut out
 * of the reply, parsed into a record and written to the sidecar. Progress lines go to the caller's
 * sink along the way, and the first failing step ends the run with its own error.
 */
#include "features/stt/digest.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/activity_scope/activity_scope.h"
#include "features/command_write/command_write.h"
#include "features/stt/sidecars.h"
#include "platform/commands/command_table.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace corvane::meeting_digest {

namespace fs = std::filesystem;

// The reply is parsed into MeetingDigest, so the key names in this schema and that record's fields
// have to change together. In the sample quote, 134 stands for a stamp of [02:14]: 2 × 60 + 14
// seconds.
const std::string_view kDigestInstruction = R"INSTRUCTION(당신은 회의 전사를 구조화된 JSON으로 요약하는 도우미입니다. 아래 화자 구분 전사를 읽고 오직 JSON 객체 하나만 출력하세요. 설명·코드펜스·주석 금지. 스키마:
{
"title": "회의를 한 구절로 (자동 제목)",
"tldr": ["핵심 1~3줄 요약"],
"decisions": [{"text": "확정된 결정", "condition": "조건 있으면, 없으면 null"}],
"action_items": [{"owner": "담당자 이름 또는 화자, 불명확하면 null", "task": "할 일", "due": "기한 명시된 경우만, 없으면 null"}],
"open_questions": ["미결 질문"],
"key_quotes": [{"ts_sec": 134, "speaker": "화자 라벨 또는 이름", "text": "인상적인 발언 원문"}],
"speakers": [{"label": "화자 1", "name": null}]
}
규칙: 전사에 없는 내용을 지어내지 마세요. 값이 없으면 빈 배열 또는 null 을 쓰세요. 모든 문자열은 한국어로. ts_sec 는 전사의 `[MM:SS]` 또는 `[H:MM:SS]` 타임스탬프를 초 단위 숫자로 변환하세요. speakers 에는 전사에 등장한 화자 라벨을 모두 나열하고, name 은 전사에서 이름이 분명히 확인될 때만 채우고 아니면 null 로 두세요.)INSTRUCTION";

namespace {

void send_line(command_write::ProgressSink& sink, std::string_view line) {
    ordered_json payload = ordered_json::object();
    payload["line"] = std::string(line);
    sink.emit(kDigestProgressEvent, payload);
}

}  // namespace

// Returns the first balanced object, dropping prose or a code fence around it. In `Here:
// {"t":"a}b"} ok` it starts at 6, ignores the brace inside the string and ends at 16, giving 11
// characters. An object that never closes gives nullopt. The slice points into `text` and lasts no
// longer than it.
std::optional<std::string_view> extract_json_object(std::string_view text) {
    const auto start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    // Only ASCII bytes are looked at, so the slice always ends on a character boundary.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and expose later braces to the count.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth == 1) return text.substr(start, i - start + 1);
            --depth;
        }
    }
    return std::nullopt;
}

Result<MeetingDigest> meeting_digest_core(const std::string& transcript_path,
                                          const meeting_minutes::ModelSettings& settings,
                                          command_write::ProgressSink& sink) {
    const fs::path path(transcript_path);
    std::error_code ec;
    // The error-code overload does not throw; a path that cannot be examined is reported as not
    // found, as is a folder.
    if (!fs::is_regular_file(path, ec)) return fail("transcript not found: {}", transcript_path);

    // Held until the function returns, so the activity covers the model call and the write.
    auto awake = activity_scope::ActivityScope::begin("Extracting meeting digest");
    send_line(sink, kReadingLine);
    auto text = TRY(meeting_minutes::read_transcript(path));
    auto reply = TRY(meeting_minutes::ask_model(
        settings, kDigestInstruction,
        meeting_minutes::transcript_message(meeting_minutes::cut_transcript(text, kDigestCutNote)),
        [&] { send_line(sink, kExtractingLine); }));
    // An empty reply gets its own message, apart from a reply that has text but no object.
    const auto trimmed = trim_white_space(reply);
    if (trimmed.empty()) return fail("LLM returned an empty digest");
    const auto object = extract_json_object(trimmed);
    // Quotes just the start of the reply, so a long answer does not flood the error text.
    if (!object) return fail("no JSON object in LLM reply: {}", meeting_minutes::first_chars(trimmed, 200));
    auto digest = parse_record<MeetingDigest>(*object);
    if (!digest) return fail("digest JSON parse: {}", digest.error());

    // The recordings library shows the digest from this file, so a digest that could not be kept
    // is a failure, not a success the file never saw. Written whole through a sibling and a
    // rename: an earlier digest stays until the new one is complete.
    const auto out = digest_sidecar_for(path);
    if (auto written = write_file_atomic(out, dump_record(*digest, 2)); !written)
        return fail("write digest: {}", written.error());
    return std::move(*digest);
}

void register_meeting_digest_command(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;
    // Only the API key is optional; a missing value among the others ends the command before the
    // transcript is opened.
    table.blocking("meeting_digest", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto transcript = TRY(args.get<std::string>("transcriptPath"));
        meeting_minutes::ModelSettings settings;
        settings.preset_id = TRY(args.get<std::string>("presetId"));
        settings.endpoint = TRY(args.get<std::string>("endpoint"));
        settings.model = TRY(args.get<std::string>("model"));
        settings.api_key = TRY(args.opt<std::string>("apiKey"));
        command_write::WindowEventSink sink(ctx.app);
        return write_record(TRY(meeting_digest_core(transcript, settings, sink)));
    });
}

}  // namespace corvane::meeting_digest
