#include "features/recordings/route.h"

#include "core/text.h"
#include "features/stt/digest.h"
#include "features/stt/summary.h"

#include <filesystem>

namespace corvane::recordings {

namespace fs = std::filesystem;

const std::string_view kRouteInstruction = R"INSTRUCTION(당신은 회의 전사를 읽고 어느 프로젝트(워크스페이스)에 속하는지 분류하는 도우미입니다. 아래 후보 워크스페이스 목록(형식 `번호: 이름`) 중 전사 내용과 가장 잘 맞는 하나의 번호를 고르세요. 어느 것도 뚜렷하게 맞지 않으면 index 를 -1 로 하세요. 오직 JSON 객체 하나만 출력하고 설명·코드펜스는 붙이지 마세요:
{"index": <번호 또는 -1>, "confidence": <0.0~1.0>, "reason": "<한국어 한 줄 근거>"}
워크스페이스 이름과 전사의 주제·고유명사·용어가 실제로 겹칠 때에만 높은 confidence 를 주세요. 애매하면 낮게.)INSTRUCTION";

std::string route_candidates(const std::vector<std::string>& workspaces) {
    std::string out;
    for (size_t i = 0; i < workspaces.size(); ++i) {
        if (i > 0) out += '\n';
        out += fmt::format("{}: {}", i, workspaces[i]);
    }
    return out;
}

std::string route_user_message(const std::vector<std::string>& workspaces, std::string_view transcript) {
    return fmt::format("후보 워크스페이스:\n{}\n\n회의 전사:\n\n{}", route_candidates(workspaces),
                       first_chars(transcript, kRouteTranscriptChars));
}

Result<RouteSuggestion> parse_route_reply(std::string_view reply, size_t candidate_count) {
    const auto trimmed = trim_white_space(reply);
    const auto object = meeting_digest::extract_json_object(trimmed);
    if (!object) return fail("no JSON object in route reply: {}", first_chars(trimmed, 160));
    auto suggestion = parse_record<RouteSuggestion>(*object);
    if (!suggestion) return fail("route JSON parse: {}", suggestion.error());
    if (suggestion->index < 0 || static_cast<size_t>(suggestion->index) >= candidate_count) {
        suggestion->index = -1;
        suggestion->confidence = 0.0;
    }
    return std::move(*suggestion);
}

Result<RouteSuggestion> route_suggest_core(const RouteRequest& request) {
    const fs::path path(request.transcript_path);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail("transcript not found: {}", request.transcript_path);
    auto text = TRY(meeting_minutes::read_transcript(path));
    meeting_minutes::ModelSettings settings;
    settings.preset_id = request.preset_id;
    settings.endpoint = request.endpoint;
    settings.model = request.model;
    settings.api_key = request.api_key;
    auto reply = TRY(meeting_minutes::ask_model(settings, kRouteInstruction,
                                                route_user_message(request.workspaces, text), nullptr));
    return parse_route_reply(reply, request.workspaces.size());
}

}  // namespace corvane::recordings
