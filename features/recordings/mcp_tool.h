#pragma once
// The agents' recordings search. Kept apart from the commands so the MCP server links only the
// library's read side, never the app's window or audio code.
namespace corvane::recordings {

// Installs the body of "recordings_search" over search_recordings.
void install_mcp_tool_body();

}  // namespace corvane::recordings
