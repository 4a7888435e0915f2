#pragma once
// The tool bodies that do their work in this process: comparing two PNG captures, the sketch the
// process holds, the workspace's agent message and audit logs, and the knowledge queries (the
// workspace map and the recordings library). Only the workspace root is asked of the app
// (workspace_info); `corvane_chatpanel_post` is the one that forwards.
//
// Every failure is the text of a result marked isError; arguments arrive decoded and
// rate-limited by the registry.
#include "core/json.h"
#include "core/result.h"
#include "features/mcp/bridge_link.h"
#include "features/mcp/registry.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mcp {

// A knowledge query: (workspace root, query or topic text, limit) to rows, each a JSON object.
using KnowledgeQuery =
    std::function<Result<std::vector<json>>(const std::string& root, const std::string& text, std::uint32_t limit)>;

// What the knowledge tools ask. A tool whose query is not set gets no body from here, and so
// answers "{tool}: not available in this build" until the module behind it exists.
struct KnowledgeQueries {
    KnowledgeQuery duplicates;      // check_duplicate: rows under "matches"
    KnowledgeQuery current_status;  // get_current_status: rows under "current"
    KnowledgeQuery recordings;      // recordings_search: rows under "matches"
};

// The body of one knowledge tool ("check_duplicate", "get_current_status" or "recordings_search")
// over `query`, for the module that provides it to install (mcp::install_tool_body) before the
// registry is built. Nothing for any other name.
std::optional<ToolBody> knowledge_tool_body(std::string_view tool, KnowledgeQuery query, BridgeSend send = send_to_app);

// The bodies, by tool name, each asking the app through `send` where it needs to.
ToolBodies local_tool_bodies(BridgeSend send = send_to_app, const KnowledgeQueries& knowledge = {});

// Adds those bodies to `bodies` for every tool that has none yet.
void add_local_tool_bodies(ToolBodies& bodies, BridgeSend send = send_to_app, const KnowledgeQueries& knowledge = {});

// The folder a knowledge tool may read: `workspace_path` trimmed, absolute, canonical and either
// the app's workspace or one of the user's recent workspaces; without `workspace_path` (or when
// it is blank) the app's workspace. Errors are the tool's full texts.
Result<std::string> knowledge_root(const std::optional<std::string>& workspace_path, const BridgeSend& send);

}  // namespace corvane::mcp
