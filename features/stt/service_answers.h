#pragma once
// What the clients of the speech and speaker services share: their settings from the
// environment, and one way to turn a service's answer into JSON or the step's message.
#include "core/http/http.h"
#include "core/json.h"
#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::transcribe {

// The variable's value; a value that is not UTF-8 counts as unset, as an unreadable one would.
std::optional<std::string> environment_text(const char* name);

std::string_view without_trailing_slashes(std::string_view text);

// One line of JSON for a message, bytes that are not UTF-8 replaced.
std::string compact(const json& value);

// The member `key` of an object, or null (also when `object` is not one).
const json* member(const json& object, const char* key);

// A 2xx status.
inline bool success(long status) { return status >= 200 && status < 300; }

// The answer of one step as JSON, or that step's message: "{step}: {}" for a failed send or a
// status other than success, "{step} json: {}" for a body that is not JSON.
Result<json> json_answer(const http::Expected<http::Response>& answer, std::string_view step);

}  // namespace corvane::transcribe
