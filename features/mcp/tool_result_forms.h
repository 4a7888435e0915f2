#pragma once
// The recurring forms of tool bodies: most bodies send one agent-bridge request and turn the
// answer into a tool result by one of a few fixed rules. Sending is the bridge client's job
// (features/bridge/client.h); this header builds the requests the forms send and shapes their
// outcomes, so a body is "build, send, shape":
//
//     auto outcome = bridge::request(front_end_command("zoom", payload))
//                            .map_error([](const bridge::ClientError& e) { return e.message(); });
//     return front_end_command_result(outcome);
//
// No form ever fails a call: every failure becomes the text of a result with isError false.
#include "core/json.h"
#include "features/bridge/request.h"
#include "features/mcp/tool_result.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mcp {

// One bridge request's outcome as the forms read it: the app's answer, or the text of the
// client's failure (bridge::ClientError::message()), which reaches the agent unchanged.
using BridgeOutcome = tl::expected<bridge::BridgeResponse, std::string>;

// An app request kind, answer passed on: the data pretty-printed (null when there is none),
// "bridge error: {}" with the app's error or "(no message)", or the client failure's text.
ToolResult bridge_call_result(const BridgeOutcome& outcome);

// For bodies that read the answer themselves: the result of the two failure cases above, or
// nothing when the app answered ok.
std::optional<ToolResult> bridge_failure_result(const BridgeOutcome& outcome);

// A browser request kind: the data pretty-printed, the app's error text as it is (or
// "browser error"), or the client failure's text.
ToolResult browser_text_result(const BridgeOutcome& outcome);

// A one-way front-end command: {"kind":"cmd","cmd_kind":name,"args":payload}. Its result is the
// data as compact JSON (or "ok"), "error: {}" with the app's error, or the failure's text.
bridge::BridgeRequest front_end_command(std::string_view name, json payload);
ToolResult front_end_command_result(const BridgeOutcome& outcome);

// Longest wait an agent can ask the front-end for (ten minutes). Larger values are cut to it,
// so a huge timeout_ms cannot hold a bridge connection, and the app's thread, indefinitely.
inline constexpr std::uint64_t max_agent_wait_ms = 600'000;
std::uint64_t clamp_agent_wait_ms(std::uint64_t ms);

// The id the front-end's answer is matched by: the prefix, "-", the Unix time in nanoseconds,
// then "-", this process's id, "-" and a per-process counter. The time alone can repeat when
// two MCP server processes ask at once, and one would then take the other's answer.
std::string front_end_request_id(std::string_view prefix);

// A front-end request awaited by the app: {"kind":"cmd_rpc","cmd_kind":name,"args":payload,
// "request_id":…,"timeout_ms":…}. The id starts with `id_prefix` (the command name when empty);
// the wait is clamped to max_agent_wait_ms.
bridge::BridgeRequest front_end_request(std::string_view name, json payload,
                                        std::uint64_t timeout_ms, std::string_view id_prefix = {});

// Its result: the data as compact JSON (null when none), "{name} bridge error: {}", or the
// failure's text.
ToolResult front_end_request_result(std::string_view name, const BridgeOutcome& outcome);

// A capture request's result: a PNG image item and the rest of the data as compact JSON, or
// "capture bridge error: {}", "capture failed: {}", "capture returned an empty PNG (viewer not
// ready?)", or the failure's text.
ToolResult capture_result(const BridgeOutcome& outcome);

// The current workspace folder from a "workspace_info" answer: "data"."workspace_root" when the
// app answered ok and it is a string; nothing otherwise.
std::optional<std::string> workspace_root_from(const BridgeOutcome& outcome);

}  // namespace corvane::mcp
