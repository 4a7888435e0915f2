#pragma once
// The tools that let an agent see what the user has in front of them: a liveness check, the
// app's identity and workspace, the workspace's files, the open file, the memo, the selection
// and the clicked element, captured regions, the composed prompt, the pane layout, a video
// project, the tools manifest and the sidebar selection.
//
// All but `corvane_ping` ask the running app with one bridge request each and keep no state.
// Most pass the answer's data on as pretty JSON; the region tools turn the PNGs into image
// items, the prompt tool returns the prompt as plain text, and the sidebar tool compact JSON.
// A failure to reach the app, or the app's refusal, comes back as text marked isError; an empty
// state ("No region captured yet.") is an ordinary answer.
#include "features/mcp/bridge_link.h"
#include "features/mcp/registry.h"

namespace corvane::mcp {

// The sixteen bodies, by tool name, each asking the app through `send`.
ToolBodies workspace_tool_bodies(BridgeSend send = send_to_app);

// Adds those bodies to `bodies` for every tool that has none yet, so a body installed elsewhere
// keeps precedence.
void add_workspace_tool_bodies(ToolBodies& bodies, BridgeSend send = send_to_app);

}  // namespace corvane::mcp
