#include "features/agent_config/codex_toml.h"
#include "features/agent_config/config_writer.h"
#include "features/agent_config/settings_file.h"
#include "platform/keystore/keystore.h"

namespace corvane::agent_config {
namespace fs = std::filesystem;

Result<void> uninstall_json(Provider provider, const std::string& parent, const std::string& name);

namespace {

// The services' MCP endpoints.
constexpr std::string_view kFalUrl = "https://mcp.fal.ai/mcp";
constexpr std::string_view kHiggsfieldUrl = "https://mcp.higgsfield.ai/mcp";

std::string entry_name(RemoteService service) { return service == RemoteService::Fal ? "fal-ai" : "higgsfield"; }

bool is_cli(Provider provider) {
    return provider == Provider::ClaudeCode || provider == Provider::Codex || provider == Provider::Gemini;
}

json json_entry(RemoteService service, Provider provider, const std::optional<std::string>& authorization) {
    json entry = json::object();
    if (provider == Provider::ClaudeCode) {
        entry["type"] = "http";
        entry["url"] = std::string(service_url(service));
    } else {
        entry["httpUrl"] = std::string(service_url(service));
    }
    if (authorization) entry["headers"] = {{"Authorization", *authorization}};
    return entry;
}

Result<void> connect(RemoteService service, Provider provider, bool enabled, const std::optional<std::string>& authorization) {
    std::string name = entry_name(service);
    if (provider == Provider::Codex) {
        if (!enabled) return codex_remove_server(name, CodexForms::plain());
        return codex_set_server(name, codex_http_block(name, std::string(service_url(service)), authorization),
                                CodexForms::plain());
    }
    if (!enabled) return uninstall_json(provider, "mcpServers", name);
    auto path = config_path(provider);
    if (!path) return fail("no HOME dir");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);  // a failure shows in the write
    json entry = json_entry(service, provider, authorization);
    return rewrite_json(*path, [&](json& root) -> Result<bool> {
        set_json_path(root, {"mcpServers", name}, entry);
        return true;
    });
}

}  // namespace

std::string_view service_url(RemoteService service) { return service == RemoteService::Fal ? kFalUrl : kHiggsfieldUrl; }

std::optional<std::string> stored_fal_key() { return keystore::video_key_get("fal"); }

Result<void> fal_mcp_connect(Provider provider, bool enabled, const KeySource& key) {
    if (!is_cli(provider)) return fail("fal MCP connect is only supported for the CLI providers");
    std::optional<std::string> authorization;
    if (enabled) {
        auto stored = key();
        if (!stored || stored->empty())
            return fail("fal is not connected: paste your fal API key in the video provider settings first");
        authorization = "Bearer " + *stored;
    }
    return connect(RemoteService::Fal, provider, enabled, authorization);
}

Result<void> higgsfield_connect(Provider provider, bool enabled) {
    if (!is_cli(provider)) return fail("Higgsfield MCP connect is only supported for the CLI providers");
    return connect(RemoteService::Higgsfield, provider, enabled, std::nullopt);
}

bool service_installed(RemoteService service, Provider provider) {
    if (!is_cli(provider)) return false;
    std::string name = entry_name(service);
    if (provider == Provider::Codex) return codex_has_server(name);
    auto path = config_path(provider);
    if (!path) return false;
    std::error_code ec;
    if (!fs::exists(*path, ec)) return false;
    auto root = load_json(*path);
    if (!root || !root->is_object()) return false;
    auto servers = root->find("mcpServers");
    return servers != root->end() && servers->is_object() && servers->contains(name);
}

std::vector<ProviderStatus> service_status(RemoteService service) {
    std::vector<ProviderStatus> rows;
    for (Provider provider : kCliProviders) {
        ProviderStatus row;
        row.provider = std::string(wire_name(provider));
        row.label = std::string(label(provider));
        if (auto path = config_path(provider)) row.config_path = path->string();
        row.installed = service_installed(service, provider);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace corvane::agent_config
