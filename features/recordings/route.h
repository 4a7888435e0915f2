#pragma once
// Which of the user's other workspaces a recording belongs to, asked of a language model from
// the recording's minutes and the workspaces' names. It only suggests: the move is separate.
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::recordings {

struct RouteSuggestion {
    std::int32_t index = -1;  // into the candidates, -1 for none
    double confidence = 0.0;  // as the model gave it, not clamped
    std::string reason;
};

extern const std::string_view kRouteInstruction;
inline constexpr size_t kRouteTranscriptChars = 6000;

// "{i}: {name}" per candidate, joined by line feeds.
std::string route_candidates(const std::vector<std::string>& workspaces);

// The user message: the candidates and the transcript (cut to its first 6,000 characters).
std::string route_user_message(const std::vector<std::string>& workspaces, std::string_view transcript);

// The suggestion in a model's reply: its first JSON object, an index outside the list becoming
// -1 with confidence 0. Errors: "no JSON object in route reply: {first 160 characters}", "route
// JSON parse: {}".
Result<RouteSuggestion> parse_route_reply(std::string_view reply, size_t candidate_count);

struct RouteRequest {
    std::string transcript_path;
    std::vector<std::string> workspaces;
    std::string preset_id;
    std::string endpoint;
    std::string model;
    std::optional<std::string> api_key;
};

// Reads the transcript and asks the model once. Errors: "transcript not found: {}", "read
// transcript: {}", "transcript is empty", the chat client's texts, "LLM_UNREACHABLE: {endpoint}
// · {install hint}", and parse_route_reply's.
Result<RouteSuggestion> route_suggest_core(const RouteRequest& request);

}  // namespace corvane::recordings

template <>
struct corvane::Record<corvane::recordings::RouteSuggestion> {
    using R = recordings::RouteSuggestion;
    static constexpr std::string_view name = "RouteSuggestion";
    static constexpr auto fields = std::tuple{
        field("index", &R::index),
        field("confidence", &R::confidence),
        field("reason", &R::reason),
    };
};
