#pragma once
// The layer that tool bodies share when their work happens in the running app: send one bridge
// request, turn the answer into a tool result. Every outcome is a tool result, never a protocol
// error; the words are the same whatever happened, and a failure (the app unreachable, a
// refusal, a front-end that did not answer in time, a capture that failed) is also marked
// isError, so an agent cannot take it for success.
#include "core/json.h"
#include "features/mcp/bridge_link.h"
#include "features/mcp/tool_result.h"
#include "features/mcp/tool_result_forms.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mcp {

// Any request kind: the answer's data pretty-printed ("null" without data), "bridge error: {}"
// with the app's error or "(no message)", or the client failure's text.
ToolResult bridge_tool_call(const bridge::BridgeRequest& request, const BridgeSend& send = send_to_app);

// A browser request kind: as above, but a refusal reads as the app's text itself, or
// "browser error" when it has none.
ToolResult browser_tool_text(const bridge::BridgeRequest& request, const BridgeSend& send = send_to_app);

// A one-way front-end command ("cmd"): the data as compact JSON, "ok" without data,
// "error: {}" on a refusal.
ToolResult forward_cmd(std::string_view cmd_kind, const json& args, const BridgeSend& send = send_to_app);

// A front-end call answered by request id ("cmd_rpc"): the data as compact JSON ("null" without
// data), "{cmd_kind} bridge error: {}" on a refusal (a front-end that did not answer in time
// included).
ToolResult forward_json_cmd_rpc(std::string_view cmd_kind, json args, std::uint64_t timeout_ms,
                                const BridgeSend& send = send_to_app);

// A capture request the caller already sent: a PNG image item and the rest of the data as
// compact JSON; or "capture bridge error: {}", "capture failed: {}", "capture returned an empty
// PNG (viewer not ready?)", or the client failure's text.
ToolResult forward_capture_response(const ClientOutcome& outcome);

// The app's current workspace folder ("workspace_root" of workspace_info), or nothing when the
// app cannot say; the caller decides what a missing root means.
std::optional<std::string> resolve_workspace_root(const BridgeSend& send = send_to_app);

// The client outcome as the result forms read it: the answer, or the failure's display text.
BridgeOutcome as_form_outcome(const ClientOutcome& outcome);

}  // namespace corvane::mcp
