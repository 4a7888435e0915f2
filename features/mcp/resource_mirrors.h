#pragma once
// Tools that mirror resources, for agent CLIs that never read resources on their own: each gives
// the same answer as its resource, through the same bridge request.
#include "features/mcp/bridge_link.h"
#include "features/mcp/registry.h"

namespace corvane::mcp {

// Adds the mirror tools' bodies to `bodies` where it has none for them yet, so a body installed
// elsewhere keeps precedence. The bodies are those of workspace_tools.h, which the server
// installs in full.
void add_resource_mirror_bodies(ToolBodies& bodies, BridgeSend send = send_to_app);

}  // namespace corvane::mcp
