#pragma once
// Shared by the files that hold the forwarding bodies, one file per route.
#include "core/json.h"
#include "features/mcp/bridge_link.h"
#include "features/mcp/registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mcp::forwarded {

void add_front_end_commands(ToolBodies& bodies, const BridgeSend& send);
void add_front_end_requests(ToolBodies& bodies, const BridgeSend& send);
void add_app_kinds(ToolBodies& bodies, const BridgeSend& send);
void add_browser_kinds(ToolBodies& bodies, const BridgeSend& send);

// The PNG of an answer's member as an image item may carry it: a non-empty string of standard
// Base64 (a "data:…;base64," prefix removed). Anything else is no image: one malformed item
// would make an agent's client reject the whole result.
std::optional<std::string> png_base64(const json* value);

// The member `key` of `object` when `object` is an object that has it.
const json* member(const json* object, std::string_view key);

// The page anchor of a PDF citation: "page:{page}", with "#rect={x},{y},{w},{h}" when `rect`
// holds exactly four numbers, each in its shortest decimal form without an exponent.
std::string page_anchor(std::uint64_t page, const std::optional<std::vector<double>>& rect);

// What a placeholder that keeps nothing answers once its command went out.
ToolResult not_stored_result(std::string_view tool);

// The failure of an outcome in the words of a plain app forward ("bridge error: …", or the client
// failure's text), marked isError; nothing when the app answered ok.
std::optional<ToolResult> bridge_failure(const ClientOutcome& outcome);

}  // namespace corvane::mcp::forwarded
