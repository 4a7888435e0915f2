#pragma once
// The eight `corvane://` resources: the user's current context in the running app, for agents
// that read rather than call. Every scope lists and reads all of them.
#include "core/json.h"
#include "features/mcp/bridge_link.h"
#include "features/mcp/jsonrpc.h"

#include <array>
#include <optional>
#include <string_view>

namespace corvane::mcp {

struct ResourceEntry {
    std::string_view uri;
    std::string_view name;
};

inline constexpr std::array<ResourceEntry, 8> kResources = {{
    {"corvane://ping", "Corvane ping"},
    {"corvane://workspace/info", "Corvane workspace info"},
    {"corvane://workspace/tree", "Corvane workspace file tree"},
    {"corvane://file/active", "Corvane active file"},
    {"corvane://selection/text", "Corvane selection (text)"},
    {"corvane://selection/html", "Corvane selection (HTML)"},
    {"corvane://element/active", "Corvane selected element"},
    {"corvane://region/current.png", "Corvane region capture (PNG)"},
}};

// The "resources/list" result: {"resources":[{"uri","name"}…]} in the table's order.
ordered_json list_resources();

// The bridge request behind a text resource (entries 2 to 7), or nothing for any other URI.
std::optional<bridge::BridgeRequest> resource_request(std::string_view uri);

// The "resources/read" result for one URI (compared byte for byte), asking the app through
// `send` where the resource lives there.
RpcOutcome read_resource(std::string_view uri, const BridgeSend& send = send_to_app);

// A text resource from the app's answer: one text item with the data as pretty JSON, -32002
// with the client's failure text and {"uri"}, or -32603 with the app's refusal.
RpcOutcome bridge_resource_read(std::string_view uri, const ClientOutcome& outcome);

// The region capture from the app's answer: one PNG blob item, passed on as the app sent it.
RpcOutcome region_resource_read(std::string_view uri, const ClientOutcome& outcome);

}  // namespace corvane::mcp
