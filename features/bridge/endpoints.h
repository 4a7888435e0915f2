#pragma once
// Where the two ends of the agent bridge meet: the per-user folder, the token that proves a client
// runs as the same user, and the port files that say where the running app listens.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::bridge {

// "~/.corvane" ($HOME, else $USERPROFILE); nothing when neither is set and non-empty.
std::optional<std::filesystem::path> bridge_dir();
// "~/.corvane/bridges/{pid}.port" for this process.
std::optional<std::filesystem::path> per_pid_port_path();

inline constexpr std::string_view token_file_name = "mcp-bridge.token";
inline constexpr std::string_view port_file_name = "mcp-bridge.port";
inline constexpr std::string_view bridges_dir_name = "bridges";

// 32 lowercase hex digits from the system's random source.
std::string random_token();

// What a client presents: the token file's content, trimmed; empty when there is none.
std::string client_token();

// The app's own token, made once per process: the stored one when it is non-blank and private to
// its owner (mode without group/other bits, owned by us), otherwise a new one written to a fresh
// file created with mode 0600 before it holds the token.
const std::string& app_token();
// The same without the process-wide cell: reads or makes the token now.
std::string load_or_create_token();

// The first line a connection sends: the token, optionally followed by the word "readonly" (such
// a connection is refused the workspace-changing kinds by the app too, not only by a well-behaved
// client). Nothing when a second word is anything else.
struct TokenLine {
    std::string token;
    bool read_only = false;
};
std::optional<TokenLine> split_token_line(std::string_view line);

// Port file content: trimmed decimal with an optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace corvane::bridge
