#pragma once
// The agent settings' commands and the "--mcp-config" command line.
#include <span>
#include <string>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::agent_config {

// mcp_list_status, mcp_install, mcp_uninstall, fal_mcp_status, fal_mcp_connect,
// higgsfield_status, higgsfield_connect.
void register_commands(commands::CommandTable& table);

// "--mcp-config <install|uninstall|list> [claude|codex|gemini] [full|read-only|viewer]": 0 done,
// 1 the operation failed, 2 a usage, provider or scope error. Starts no GUI and no bridge.
int run_config_cli(std::span<const std::string> args);

}  // namespace corvane::agent_config
