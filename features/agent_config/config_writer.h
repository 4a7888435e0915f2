#pragma once
// Makes coding agents start this executable as their MCP server: the entry "corvane" (and, for
// the command-line agents, a prompt hook running "--snapshot") in each agent's own user-level
// settings, and the remote MCP service entries of fal and Higgsfield. Every write keeps what
// else the files hold and leaves a private backup beside them.
#include "core/json_record.h"
#include "core/result.h"
#include "features/mcp/scope.h"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agent_config {

enum class Provider { ClaudeCode, Codex, Gemini, ClaudeDesktop, Cursor };

inline constexpr std::array<Provider, 5> kProviders = {Provider::ClaudeCode, Provider::Codex, Provider::Gemini,
                                                       Provider::ClaudeDesktop, Provider::Cursor};
inline constexpr std::array<Provider, 3> kCliProviders = {Provider::ClaudeCode, Provider::Codex, Provider::Gemini};

std::string_view wire_name(Provider provider);  // "claude_code", …
std::string_view label(Provider provider);      // "Claude Code", …
// The wire name exactly; otherwise "unknown variant `{}`, expected one of `claude_code`, …".
Result<Provider> provider_from_wire(std::string_view name);

// The provider's settings file under the home directory (Claude Desktop's under
// $XDG_CONFIG_HOME, default ~/.config, where its Linux builds keep it); nothing without a home.
std::optional<std::filesystem::path> config_path(Provider provider);
std::optional<std::filesystem::path> claude_settings_path();
std::optional<std::filesystem::path> gemini_settings_path();

struct McpServerEntry {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};
McpServerEntry entry_for(std::string command, mcp::McpScope scope);

struct ProviderStatus {
    std::string provider;
    std::string label;
    std::string config_path;
    bool installed = false;
    std::optional<std::string> registered_binary;
    std::optional<std::string> registered_scope;
    std::optional<std::string> error;
};

// "full" unless an element follows the first "--mcp-scope".
std::string scope_from_args(const std::vector<std::string>& args);

// The path registered in every entry and hook: the running executable, symbolic links resolved.
Result<std::string> registered_command();

// What install does besides the files: which executable it registers, and how it asks Codex for
// its version (tests replace both).
struct InstallContext {
    std::function<Result<std::string>()> command = registered_command;
};

Result<void> install(Provider provider, mcp::McpScope scope, const InstallContext& context = {});
Result<void> uninstall(Provider provider);
ProviderStatus status_for(Provider provider);

// Reads "codex --version" (10 s at most) and refuses one older than 0.120.0 with the message
// that asks for an update; a missing or failing program, or output without a version, passes.
Result<void> check_codex_version();
// The version check on the program's output alone.
Result<void> check_codex_version_text(std::string_view output);

// The remote MCP services.
enum class RemoteService { Fal, Higgsfield };
std::string_view service_url(RemoteService service);
// The stored fal key, or nothing (tests replace it).
using KeySource = std::function<std::optional<std::string>()>;
std::optional<std::string> stored_fal_key();

Result<void> fal_mcp_connect(Provider provider, bool enabled, const KeySource& key = stored_fal_key);
Result<void> higgsfield_connect(Provider provider, bool enabled);
bool service_installed(RemoteService service, Provider provider);
std::vector<ProviderStatus> service_status(RemoteService service);

}  // namespace corvane::agent_config

template <>
struct corvane::Record<corvane::agent_config::ProviderStatus> {
    using S = corvane::agent_config::ProviderStatus;
    static constexpr std::string_view name = "ProviderStatus";
    static constexpr auto fields = std::tuple{
        field("provider", &S::provider, required),
        field("label", &S::label, required),
        field("config_path", &S::config_path, required),
        field("installed", &S::installed, required),
        field("registered_binary", &S::registered_binary, null_if_absent),
        field("registered_scope", &S::registered_scope),
        field("error", &S::error, null_if_absent),
    };
};
