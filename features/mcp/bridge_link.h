#pragma once
// How the MCP side reaches the running app: one bridge request, one outcome. Code that sends
// takes the sender as a parameter (the bridge client by default), so the shaping of answers can
// be exercised against canned outcomes.
#include "features/bridge/client.h"

#include <functional>

namespace corvane::mcp {

using ClientOutcome = bridge::ClientResult<bridge::BridgeResponse>;
using BridgeSend = std::function<ClientOutcome(const bridge::BridgeRequest&)>;

// Sends through the bridge client (features/bridge/client.h).
inline ClientOutcome send_to_app(const bridge::BridgeRequest& request) { return bridge::request(request); }

}  // namespace corvane::mcp
