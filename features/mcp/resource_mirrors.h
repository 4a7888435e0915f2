#pragma once
// Tools that mirror resources, for agent CLIs that never read resources on their own: each gives
// the same answer as its resource, through the same bridge request.
#include "features/mcp/bridge_link.h"
#include "features/mcp/registry.h"

namespace corvane::mcp {

// Adds the mirror tools' bodies to `bodies` where it has none for them yet, so a fuller
// implementation installed elsewhere always takes precedence.
void add_resource_mirror_bodies(ToolBodies& bodies, BridgeSend send = send_to_app);

}  // namespace corvane::mcp
