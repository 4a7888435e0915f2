#pragma once
// Codex's ".codex/config.toml": its MCP server tables and its UserPromptSubmit hook groups,
// edited through the format-keeping editor and checked with a TOML reader before and after.
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::agent_config {

struct McpServerEntry;

struct CodexServer {
    std::string command;
    std::vector<std::string> args;
};

// The wording of read and parse failures, which differs between the operations.
struct CodexForms {
    std::string_view read;   // "{}" is the reason
    bool parse_names_path;   // "parse {path}: {}" or "parse: {}"
    static CodexForms install() { return {"read codex cfg: {}", true}; }
    static CodexForms plain() { return {"read: {}", false}; }
};

std::optional<std::filesystem::path> codex_config_path();

// "[mcp_servers.{name}]" blocks for the entries we write.
std::string codex_entry_block(const McpServerEntry& entry);
std::string codex_http_block(const std::string& name, const std::string& url, const std::optional<std::string>& authorization);

// Stores `block` (which defines mcp_servers.{name} and nothing else) in place of whatever
// mcp_servers.{name} was. "mcp_servers is not a table" when it is anything else.
Result<void> codex_set_server(const std::string& name, const std::string& block, const CodexForms& forms);
// Removes mcp_servers.{name} (and an emptied mcp_servers); a missing file is left missing, an
// existing one is always rewritten.
Result<void> codex_remove_server(const std::string& name, const CodexForms& forms);

Result<void> codex_install_hook(const std::string& command);
Result<void> codex_remove_hook();

// mcp_servers.{name} when it is a table with a string command ("read: {}", "parse: {}").
Result<std::optional<CodexServer>> codex_read_server(const std::string& name);
// Whether mcp_servers.{name} holds anything; false on any problem.
bool codex_has_server(const std::string& name);

}  // namespace corvane::agent_config
