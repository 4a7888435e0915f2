/*
 * Helpers for calling JSON services: they read settings from the environment, look up fields
 * without throwing, and turn an HTTP answer into JSON or an error naming the step.
 */
#include "features/stt/service_answers.h"

#include "core/json_strict.h"
#include "core/text.h"

#include <cstdlib>
#include <utility>

namespace corvane::transcribe {

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// By default dump throws on invalid UTF-8; the replace handler substitutes a replacement
// character.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The pointer refers into the given object and must not outlive it.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Result<json> json_answer(const http::Expected<http::Response>& answer, std::string_view step) {
    if (!answer) return fail("{}: {}", step, answer.error().text);
    // The status is checked first, so an error page is never parsed.
    if (!success(answer->status)) return fail("{}: {}", step, http::status_text(answer->status));
    auto parsed = parse_strict(answer->body);
    if (!parsed) return fail("{} json: {}", step, without_exception_tag(parsed.error()));
    return std::move(*parsed);
}

}  // namespace corvane::transcribe
