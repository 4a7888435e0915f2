#include "features/mcp/resource_mirrors.h"

#include "features/mcp/workspace_tools.h"

#include <string_view>
#include <utility>

namespace corvane::mcp {

void add_resource_mirror_bodies(ToolBodies& bodies, BridgeSend send) {
    // The bodies themselves live with the other workspace tools; these are the ones that have a
    // resource of the same name.
    constexpr std::string_view mirrors[] = {"corvane_ping", "corvane_workspace_info", "corvane_workspace_tree",
                                            "corvane_active_file"};
    ToolBodies all = workspace_tool_bodies(std::move(send));
    for (std::string_view tool : mirrors)
        if (!bodies.find(tool)) bodies.set(tool, *all.find(tool));
}

}  // namespace corvane::mcp
