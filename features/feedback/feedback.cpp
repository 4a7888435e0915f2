/*
 * Validates a feedback message, packs it into JSON and posts it to the service. Both checks come
 * before the request is built, so a refused message costs no network traffic. Any status outside
 * 200 to 299 becomes an error for the caller.
 */
#include "features/feedback/feedback.h"

#include "core/http/http.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/commands/command_table.h"

#include <cstdlib>

namespace corvane::feedback {

namespace {

constexpr std::string_view kFeedbackBase = "https://feedback.corvane.app";

// Counts code points, not bytes: "é" takes two bytes in UTF-8 but adds one. The loop moves on by
// the length code_point_at reports, so that length must never be zero.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += code_point_at(text, i).second;
    return count;
}

}  // namespace

std::string feedback_base() {
    // A variable that is set but empty still replaces the built-in address.
    if (const char* value = std::getenv("CORVANE_FEEDBACK_BASE")) return value;
    return std::string(kFeedbackBase);
}

Result<void> send_feedback(std::string_view body, const std::optional<std::string>& email, std::string_view context) {
    auto text = trim_white_space(body);
    if (text.empty()) return fail("empty");
    // The limit applies after trimming: 4000 characters pass, 4001 do not.
    if (scalar_count(text) > kMaxChars) return fail("too long");
    ordered_json payload;
    payload["body"] = std::string(text);
    auto address = email ? trim_white_space(*email) : std::string_view();
    // A missing address and a blank one are both sent as null, so the "email" key is present in
    // each request.
    payload["email"] = address.empty() ? ordered_json(nullptr) : ordered_json(std::string(address));
    payload["context"] = std::string(context);
    http::Request request{.method = "POST", .url = feedback_base() + "/feedback"};
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    request.body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    request.headers = {{"Content-Type", "application/json"}};
    request.timeouts.total = std::chrono::seconds(15);
    auto answer = http::send(request, http::IntoMemory{1 << 20});
    if (!answer) return fail(answer.error().text);
    if (answer->status >= 200 && answer->status <= 299) return ok();
    return fail("server said {}", http::status_text(answer->status));
}

void register_commands(commands::CommandTable& table) {
    table.blocking("feedback_send", [](const commands::Args& args, const commands::CallContext&) -> Result<ordered_json> {
        auto body = TRY(args.get<std::string>("body"));
        auto email = TRY(args.opt<std::string>("email"));
        auto context = TRY(args.get<std::string>("context"));
        TRY(send_feedback(body, email, context));
        return ordered_json(nullptr);
    });
}

}  // namespace corvane::feedback
