#pragma once
// The feedback form's sender: a message from the person, an optional reply address and a
// context text (app version, system, window) posted to the maker's feedback service.
#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::feedback {

inline constexpr std::size_t kMaxChars = 4000;

// CORVANE_FEEDBACK_BASE when set, else the built-in address.
std::string feedback_base();

// POST {base}/feedback with {"body", "email", "context"}. Fails with "empty", "too long" (more
// than 4,000 characters; no request is made for either), the HTTP client's text, or
// "server said {code} {reason}".
Result<void> send_feedback(std::string_view body, const std::optional<std::string>& email, std::string_view context);

// feedback_send.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::feedback
