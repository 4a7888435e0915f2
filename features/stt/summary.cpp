/*
 * Turns a transcript file into a summary written beside it. The core reads and checks the text,
 * cuts it to the length limit, puts it to the model in one chat request and writes the trimmed
 * reply under the summary file's lock. Two progress lines go out on the way, the second from a
 * callback just before the request. A step that fails ends the run with its message, so an earlier
 * summary is replaced only after a usable reply.
 */
#include "features/stt/summary.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/activity_scope/activity_scope.h"
#include "features/chat/llm_adapter.h"
#include "features/chat/local_ai.h"
#include "features/command_write/command_write.h"
#include "features/stt/sidecars.h"
#include "platform/commands/command_table.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace corvane::meeting_minutes {

namespace fs = std::filesystem;

// The reply goes to the file as it comes, only trimmed, hence the closing rule that asks for the
// minutes alone. Action items are asked for as "- [ ]" lines, Markdown's open check boxes.
const std::string_view kSummaryInstruction = R"INSTRUCTION(당신은 회의록을 정리하는 전문가입니다. 아래는 화자가 구분된 회의 전사입니다. 이를 읽고 한국어로 구조화된 회의록을 Markdown으로 작성하세요. 반드시 다음 구조를 순서대로 따르세요:

## 한 줄 요약
회의 전체를 한 문장으로 요약.

## 안건별 논의
안건마다 `### 소제목`과 핵심 논의를 불릿으로 정리.

## 결정사항
확정된 결정을 불릿으로. 없으면 "결정된 사항 없음".

## 액션 아이템
- [ ] 할 일 — 담당: 이름 또는 화자, 기한: 명시된 경우만 (없으면 미정)

## 후속
다음 회의·확인 필요·미결 사항.

규칙: 전사에 없는 내용을 지어내지 마세요. 담당자나 기한이 분명하지 않으면 "미정"이라고 쓰세요. 화자 라벨(예: 화자 1)이 있으면 담당자 표기에 활용하세요. 회의록 본문만 출력하고 다른 설명은 붙이지 마세요.)INSTRUCTION";

namespace {

void send_line(command_write::ProgressSink& sink, std::string_view event, std::string_view line) {
    ordered_json payload = ordered_json::object();
    payload["line"] = std::string(line);
    sink.emit(event, payload);
}

}  // namespace

// UTF-8 is checked here because the later cut counts characters. Trimming serves only the
// emptiness test: the text goes back untrimmed.
Result<std::string> read_transcript(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail("read transcript: {}", bytes.error());
    if (!is_valid_utf8(*bytes)) return fail("read transcript: {}: not valid UTF-8", path.string());
    if (trim_white_space(*bytes).empty()) return fail("transcript is empty");
    return std::move(*bytes);
}

// first_chars gives all of the text or a front part of it, so equal byte sizes mean nothing was
// cut. With 24,000 characters the text returns unchanged; with 24,001 the last one goes and the
// note follows.
std::string cut_transcript(std::string_view text, std::string_view note) {
    const auto kept = first_chars(text, kTranscriptCharLimit);
    if (kept.size() == text.size()) return std::string(text);
    return fmt::format("{}{}", kept, note);
}

std::string transcript_message(std::string_view text) { return fmt::format("회의 전사:\n\n{}", text); }

Result<std::string> ask_model(const ModelSettings& settings, std::string_view instruction, std::string user_text,
                              const std::function<void()>& before_request) {
    chat::AdapterConfig config;
    config.vendor = chat::Vendor::from_preset_id(settings.preset_id);
    config.endpoint = settings.endpoint;
    config.model = settings.model;
    if (settings.api_key && !settings.api_key->empty()) config.api_key = *settings.api_key;
    chat::Timeouts timeouts;
    // Without streaming, the first byte may come only once the whole reply is ready, so its limit
    // must not be shorter than the total.
    timeouts.total = timeouts.first_byte = settings.timeout;
    auto client = chat::OpenAICompatibleAdapter::create(std::move(config), timeouts);
    if (!client) return fail("{}", client.error().display());

    std::vector<chat::ChatMessage> messages{chat::ChatMessage::system(std::string(instruction)),
                                            chat::ChatMessage::user(std::move(user_text))};
    // An empty function is allowed and skipped. A client that could not be built has returned
    // above, so no progress line announces a request that is not made.
    if (before_request) before_request();
    auto turn = client->chat(messages);
    if (!turn) {
        using Kind = chat::AdapterError::Kind;
        const auto kind = turn.error().kind();
        // The page offers local-model advice for this code instead of a plain error.
        if (kind == Kind::network || kind == Kind::timeout)
            return fail("{} {} · {}", "LLM_UNREACHABLE:", settings.endpoint, chat::local_ai::recommend().install_hint());
        return fail("{}", turn.error().display());
    }
    return std::move(turn->content);
}

Result<std::string> meeting_summarize_core(command_write::ProgressSink& sink, const std::string& transcript_path,
                                           const ModelSettings& settings) {
    const fs::path path(transcript_path);
    std::error_code ec;
    // With the error code given, a path that cannot be examined counts as not found instead of
    // throwing; a folder does too.
    if (!fs::is_regular_file(path, ec)) return fail("transcript not found: {}", transcript_path);

    auto awake = activity_scope::ActivityScope::begin("Summarizing meeting minutes");
    send_line(sink, kSummaryProgressEvent, kReadingLine);
    auto text = TRY(read_transcript(path));
    auto reply = TRY(ask_model(settings, kSummaryInstruction, transcript_message(cut_transcript(text, kSummaryCutNote)),
                               [&] { send_line(sink, kSummaryProgressEvent, kSummarizingLine); }));
    // A view into reply, which must stay alive and unchanged until the file is written.
    const auto summary = trim_white_space(reply);
    if (summary.empty()) return fail("LLM returned an empty summary");

    const auto out = summary_sidecar_for(path);
    // Written whole through a sibling and a rename: an earlier summary stays until the new one is
    // complete. Under the file's lock, so a ticked action item never writes the old one back.
    {
        auto lock = lock_summary_file(out);
        if (auto written = write_file_atomic(out, summary); !written)
            return fail("write summary: {}", written.error());
    }
    return to_utf8_lossy(out.string());
}

void register_meeting_summarize_command(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;
    table.blocking("meeting_summarize", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto transcript = TRY(args.get<std::string>("transcriptPath"));
        // The timeout is not an argument, so the struct's default of 30 seconds holds for the
        // command.
        ModelSettings settings;
        settings.preset_id = TRY(args.get<std::string>("presetId"));
        settings.endpoint = TRY(args.get<std::string>("endpoint"));
        settings.model = TRY(args.get<std::string>("model"));
        settings.api_key = TRY(args.opt<std::string>("apiKey"));
        command_write::WindowEventSink sink(ctx.app);
        return ordered_json(TRY(meeting_summarize_core(sink, transcript, settings)));
    });
}

}  // namespace corvane::meeting_minutes
