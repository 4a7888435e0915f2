#include "features/mcp/forwarding.h"

#include <utility>

namespace corvane::mcp {

namespace {

// The app's answer was a refusal or never came.
bool failed(const ClientOutcome& outcome) { return !outcome || !outcome->ok; }

ToolResult marked(ToolResult result, bool failure) {
    if (failure) result.is_error = true;
    return result;
}

}  // namespace

BridgeOutcome as_form_outcome(const ClientOutcome& outcome) {
    if (!outcome) return tl::unexpected(outcome.error().message());
    return *outcome;
}

ToolResult bridge_tool_call(const bridge::BridgeRequest& request, const BridgeSend& send) {
    ClientOutcome outcome = send(request);
    return marked(bridge_call_result(as_form_outcome(outcome)), failed(outcome));
}

ToolResult browser_tool_text(const bridge::BridgeRequest& request, const BridgeSend& send) {
    ClientOutcome outcome = send(request);
    return marked(browser_text_result(as_form_outcome(outcome)), failed(outcome));
}

ToolResult forward_cmd(std::string_view cmd_kind, const json& args, const BridgeSend& send) {
    ClientOutcome outcome = send(front_end_command(cmd_kind, args));
    return marked(front_end_command_result(as_form_outcome(outcome)), failed(outcome));
}

ToolResult forward_json_cmd_rpc(std::string_view cmd_kind, json args, std::uint64_t timeout_ms, const BridgeSend& send) {
    ClientOutcome outcome = send(front_end_request(cmd_kind, std::move(args), timeout_ms));
    return marked(front_end_request_result(cmd_kind, as_form_outcome(outcome)), failed(outcome));
}

ToolResult forward_capture_response(const ClientOutcome& outcome) {
    ToolResult result = capture_result(as_form_outcome(outcome));
    // Only a picture is a capture; every text-only answer of this form reports why there is none.
    bool has_image = !result.content.empty() && result.content.front().type == ContentItem::Type::Image;
    return marked(std::move(result), !has_image);
}

std::optional<std::string> resolve_workspace_root(const BridgeSend& send) {
    return workspace_root_from(as_form_outcome(send(bridge::BridgeRequest(bridge::RequestKind::WorkspaceInfo))));
}

}  // namespace corvane::mcp
