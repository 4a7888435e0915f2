#pragma once
// What the MCP tests share about the app on the other end of the bridge.
#include "features/mcp/bridge_link.h"

#include <string>
#include <vector>

namespace corvane::mcp::fakes {

// A stand-in for the app: records what was asked and answers one canned outcome.
struct FakeApp {
    ClientOutcome answer = bridge::BridgeResponse::ok_with(nullptr);
    std::vector<bridge::BridgeRequest> asked;

    BridgeSend sender() {
        return [this](const bridge::BridgeRequest& request) {
            asked.push_back(request);
            return answer;
        };
    }
};

// What every route says when no app answers the bridge.
inline const std::string kNotReachable =
    "Corvane Pro is not reachable right now — it is probably starting up or restarting. Nothing is broken: wait a few "
    "seconds and make the same call again. If it keeps failing, Corvane Pro is not running.";

}  // namespace corvane::mcp::fakes
