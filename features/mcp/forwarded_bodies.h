#pragma once
// The tools whose work happens in the running app or its web front-end: viewer control and
// editing, the paint surface, captures, inspection and dialogs, voice, audio and video, the
// agent browser, links, citations, edits and notebooks.
//
// Each body builds one request from its decoded arguments and shapes the answer:
//   - one-way front-end commands ("cmd"): the arguments written back out whole (absent fields as
//     null), answered {"kind":…,"queued":true} once the app emitted the event;
//   - front-end requests ("cmd_rpc"), answered by the front-end under a request id: captures as
//     a PNG image item and a describing text, everything else as compact JSON;
//   - app request kinds: the app's data pretty-printed; browser kinds with the app's own error
//     text; the thumbnail and the browser screenshots as image items.
// Failures (the app unreachable, a refusal, no answer in time) come back as text marked isError.
// The registry has already decoded the arguments and applied the rate limit.
#include "features/mcp/bridge_link.h"
#include "features/mcp/registry.h"

namespace corvane::mcp {

// The bodies, by tool name, each reaching the app through `send`.
ToolBodies forwarded_tool_bodies(BridgeSend send = send_to_app);

// Adds those bodies to `bodies` for every tool that has none yet, so a body installed elsewhere
// keeps precedence.
void add_forwarded_tool_bodies(ToolBodies& bodies, BridgeSend send = send_to_app);

}  // namespace corvane::mcp
