#pragma once
// The bridge kinds "outline" and "cite": the structure of the document a viewer pane shows, and
// a slice of it chosen by an anchor.
#include "features/bridge/request.h"

#include <optional>
#include <string>

namespace corvane::bridge {
struct BridgeState;
}

namespace corvane::outlines {

bridge::BridgeResponse serve_outline(const bridge::BridgeRequest& request, bridge::BridgeState& state,
                                     const std::optional<std::string>& label);
bridge::BridgeResponse serve_cite(const bridge::BridgeRequest& request, bridge::BridgeState& state,
                                  const std::optional<std::string>& label);

// Plugs both kinds into the bridge dispatcher; called once at start-up.
void register_kind_handlers();

}  // namespace corvane::outlines
