#include "features/mcp/resource_mirrors.h"

#include "features/mcp/forwarding.h"
#include "features/mcp/resources.h"

#include <string>

namespace corvane::mcp {

void add_resource_mirror_bodies(ToolBodies& bodies, BridgeSend send) {
    if (!bodies.find("corvane_ping")) bodies.set("corvane_ping", [](const ToolArgs&) { return ToolResult::text("pong"); });

    struct Mirror {
        std::string_view tool;
        std::string_view uri;
    };
    constexpr Mirror mirrors[] = {
        {"corvane_workspace_info", "corvane://workspace/info"},
        {"corvane_workspace_tree", "corvane://workspace/tree"},
        {"corvane_active_file", "corvane://file/active"},
    };
    for (const auto& mirror : mirrors) {
        if (bodies.find(mirror.tool)) continue;
        std::string uri(mirror.uri);
        bodies.set(mirror.tool, [uri, send](const ToolArgs&) { return bridge_tool_call(*resource_request(uri), send); });
    }
}

}  // namespace corvane::mcp
