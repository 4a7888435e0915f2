#pragma once
// The newest session a coding agent keeps for a workspace folder (Claude Code's project folder,
// Codex's session tree), so the panel keeps its resume options only when there is one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::terminal {

// "claude" or "codex"; anything else, and no home folder, answer nothing.
std::optional<std::string> cli_workspace_latest_session(const std::string& workspace_path, const std::string& cli,
                                                        const std::optional<std::filesystem::path>& home);
std::optional<std::string> cli_workspace_latest_session(const std::string& workspace_path, const std::string& cli);

// The project folder names tried for a workspace: "/" turned into "-" first, then every
// character other than an ASCII letter or digit (what the CLI itself does for ".", "_", " ").
std::vector<std::string> claude_project_names(std::string_view workspace_path);

// The value of the first occurrence of `quoted_key` (with its quotes) as a JSON string, found by
// a text scan; \" and \\ are decoded, other escapes kept.
std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view quoted_key);

}  // namespace corvane::terminal
