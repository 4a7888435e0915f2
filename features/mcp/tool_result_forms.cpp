#include "features/mcp/tool_result_forms.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace corvane::mcp {
namespace {

constexpr std::string_view kNoMessage = "(no message)";

std::string error_or_no_message(const bridge::BridgeResponse& response) {
    return response.error ? *response.error : std::string(kNoMessage);
}

json data_or_null(const bridge::BridgeResponse& response) {
    return response.data ? *response.data : json(nullptr);
}

// Setting a field the kind declares with its own value type cannot fail.
template <class T>
void set_field(bridge::BridgeRequest& request, std::string_view key, T value) {
    auto set = request.set(key, std::move(value));
    (void)set;
}

}  // namespace

ToolResult bridge_call_result(const BridgeOutcome& outcome) {
    if (auto failure = bridge_failure_result(outcome)) return *failure;
    return ToolResult::text(pretty_json(data_or_null(*outcome)));
}

std::optional<ToolResult> bridge_failure_result(const BridgeOutcome& outcome) {
    if (!outcome) return ToolResult::text(outcome.error());
    if (!outcome->ok) return ToolResult::text("bridge error: " + error_or_no_message(*outcome));
    return std::nullopt;
}

ToolResult browser_text_result(const BridgeOutcome& outcome) {
    if (!outcome) return ToolResult::text(outcome.error());
    if (!outcome->ok) return ToolResult::text(outcome->error ? *outcome->error : "browser error");
    return ToolResult::text(pretty_json(data_or_null(*outcome)));
}

bridge::BridgeRequest front_end_command(std::string_view name, json payload) {
    bridge::BridgeRequest request(bridge::RequestKind::Cmd);
    set_field(request, "cmd_kind", std::string(name));
    set_field(request, "args", std::move(payload));
    return request;
}

ToolResult front_end_command_result(const BridgeOutcome& outcome) {
    if (!outcome) return ToolResult::text(outcome.error());
    if (!outcome->ok) return ToolResult::text("error: " + error_or_no_message(*outcome));
    if (!outcome->data) return ToolResult::text("ok");
    return ToolResult::text(compact_json(*outcome->data));
}

std::uint64_t clamp_agent_wait_ms(std::uint64_t ms) { return std::min(ms, max_agent_wait_ms); }

std::string front_end_request_id(std::string_view prefix) {
    static std::atomic<std::uint64_t> counter{0};
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) nanos = 0;
    return fmt::format("{}-{}-{}-{}", prefix, nanos, static_cast<long>(::getpid()),
                       counter.fetch_add(1, std::memory_order_relaxed));
}

bridge::BridgeRequest front_end_request(std::string_view name, json payload,
                                        std::uint64_t timeout_ms, std::string_view id_prefix) {
    bridge::BridgeRequest request(bridge::RequestKind::CmdRpc);
    set_field(request, "cmd_kind", std::string(name));
    set_field(request, "args", std::move(payload));
    set_field(request, "request_id", front_end_request_id(id_prefix.empty() ? name : id_prefix));
    set_field(request, "timeout_ms", clamp_agent_wait_ms(timeout_ms));
    return request;
}

ToolResult front_end_request_result(std::string_view name, const BridgeOutcome& outcome) {
    if (!outcome) return ToolResult::text(outcome.error());
    if (!outcome->ok)
        return ToolResult::text(fmt::format("{} bridge error: {}", name, error_or_no_message(*outcome)));
    return ToolResult::text(compact_json(data_or_null(*outcome)));
}

ToolResult capture_result(const BridgeOutcome& outcome) {
    if (!outcome) return ToolResult::text(outcome.error());
    if (!outcome->ok) return ToolResult::text("capture bridge error: " + error_or_no_message(*outcome));
    const json data = data_or_null(*outcome);
    if (data.is_object()) {
        // The error is looked at before the picture.
        if (auto error = data.find("error"); error != data.end() && error->is_string())
            return ToolResult::text("capture failed: " + error->get<std::string>());
        auto base64 = data.find("base64");
        if (base64 != data.end() && base64->is_string() && !base64->get<std::string>().empty()) {
            json rest = data;
            rest.erase("base64");
            ToolResult result;
            result.content.push_back(ContentItem::png_image(base64->get<std::string>()));
            result.content.push_back(ContentItem::text_item(compact_json(rest)));
            return result;
        }
    }
    return ToolResult::text("capture returned an empty PNG (viewer not ready?)");
}

std::optional<std::string> workspace_root_from(const BridgeOutcome& outcome) {
    if (!outcome || !outcome->ok || !outcome->data || !outcome->data->is_object())
        return std::nullopt;
    auto root = outcome->data->find("workspace_root");
    if (root == outcome->data->end() || !root->is_string()) return std::nullopt;
    return root->get<std::string>();
}

}  // namespace corvane::mcp
