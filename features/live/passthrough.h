#pragma once
// "invoke": a paired device runs one of a fixed list of desktop commands by name. Most of them
// are the desktop's own front-end commands, reached through the application's command table
// with arguments this module has read and checked (paths confined to the served workspaces,
// integers defaulted and bounded); the rest are window events and a few operations of its own.
#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::live::passthrough {

// The most "read_file_head" reads, whatever "bytes" asks: the callee sets aside a buffer of the
// requested size before it reads, and a device could otherwise ask for any amount of memory.
inline constexpr uint64_t kFileHeadLimit = 1ull << 20;

inline constexpr std::string_view kNoWorkspaceText = "path is not within any of this desktop's workspaces";

// The application's command table, installed once at start-up; without it every name that
// runs a desktop command answers "{name}: not available in this build".
void set_command_table(std::shared_ptr<const commands::CommandTable> table);

// The tray's activity while a transcription for a device runs: true starts the spin, false
// clears the busy flag unless a recording is shown. Installed by the application.
void set_tray_busy_hook(std::function<void(bool)> hook);

// The argument readers. Members of a value that is not an object are all absent.
std::string text(const json& args, std::string_view key);
std::optional<std::string> optional_text(const json& args, std::string_view key);
// A JSON integer that is 0 or positive and fits 64 bits unsigned, else `fallback`.
uint64_t integer(const json& args, std::string_view key, uint64_t fallback);
// Any JSON integer in the signed 64-bit range, else `fallback`.
int64_t signed_integer(const json& args, std::string_view key, int64_t fallback);
// Any JSON number, else `fallback`.
double number(const json& args, std::string_view key, double fallback);

// The first of `roots` (canonicalised in turn; one that cannot be is skipped) that equals the
// canonical path or holds it: the workspace whose write switch decides for that path.
std::optional<std::filesystem::path> owning_root(const std::filesystem::path& canonical,
                                                 const std::vector<std::string>& roots);

// The document a print for a device renders: the HTML file's folder as its base address unless
// the document names its own, and a policy that keeps frames, objects and scripts out.
std::string prepare_print_html(std::string html, const std::filesystem::path& source);

// The allowlisted names, in table order.
const std::vector<std::string_view>& allowlist();

}  // namespace corvane::live::passthrough
