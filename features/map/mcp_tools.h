#pragma once
// The agents' side of the knowledge map: the MCP tools "check_duplicate" and "get_current_status"
// answered by the map's read-only queries inside the process that serves them. Kept apart from the
// commands so the MCP server links only the read side of the map.

namespace corvane::map {

// Installs the two tools' bodies in this process's MCP tool table; call before a registry is
// built (the MCP server's start, the in-app chat's tool list).
void install_mcp_tool_bodies();

}  // namespace corvane::map
