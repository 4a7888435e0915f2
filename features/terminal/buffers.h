#pragma once
// Scrollback snapshots of terminal panes, kept in <workspace>/.corvane/terminal-buffers/{key}.ans.
// A key names one pane within the workspace; keys with "/", "\" or ".." are refused silently.
#include "core/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::terminal {

inline constexpr size_t kBufferLimit = 524'288;

std::optional<std::filesystem::path> buffer_path(const std::string& workspace_root, std::string_view key);
// The last `kBufferLimit` bytes at most, starting on a character boundary.
std::string_view buffer_tail(std::string_view data);

Result<void> terminal_buffer_save(const std::string& workspace_root, std::string_view key, std::string_view data);
Result<std::optional<std::string>> terminal_buffer_load(const std::string& workspace_root, std::string_view key);
void terminal_buffer_clear(const std::string& workspace_root, std::string_view key);

}  // namespace corvane::terminal
