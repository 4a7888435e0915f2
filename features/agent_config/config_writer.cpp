#include "features/agent_config/config_writer.h"

#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/agent_config/codex_toml.h"
#include "features/agent_config/settings_file.h"

#include <charconv>
#include <cstdlib>

namespace corvane::agent_config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "corvane";

const char* const kWireNames[] = {"claude_code", "codex", "gemini", "claude_desktop", "cursor"};
const char* const kLabels[] = {"Claude Code", "Codex", "Gemini", "Claude Desktop", "Cursor"};

std::string hook_command(std::string_view command, Provider provider) {
    std::string out = shell_quote(command) + " --snapshot";
    if (provider == Provider::Gemini) out += " --hook-event BeforeAgent";
    return out;
}

json entry_json(const McpServerEntry& entry) {
    json out = {{"command", entry.command}, {"args", entry.args}};
    if (!entry.env.empty()) out["env"] = entry.env;
    return out;
}

Result<void> set_json_server(Provider provider, const std::string& name, json entry) {
    auto path = config_path(provider);
    if (!path) return fail("no HOME dir");
    return rewrite_json(*path, [&](json& root) -> Result<bool> {
        set_json_path(root, {"mcpServers", name}, std::move(entry));
        return true;
    });
}

}  // namespace

std::string_view wire_name(Provider provider) { return kWireNames[static_cast<int>(provider)]; }
std::string_view label(Provider provider) { return kLabels[static_cast<int>(provider)]; }

Result<Provider> provider_from_wire(std::string_view name) {
    for (Provider p : kProviders)
        if (wire_name(p) == name) return p;
    return fail("unknown variant `{}`, expected one of `claude_code`, `codex`, `gemini`, `claude_desktop`, `cursor`",
                name);
}

std::optional<fs::path> config_path(Provider provider) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    switch (provider) {
    case Provider::ClaudeCode: return *home / ".claude.json";
    case Provider::Codex: return *home / ".codex" / "config.toml";
    case Provider::Gemini: return *home / ".gemini" / "settings.json";
    case Provider::ClaudeDesktop: {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        fs::path base = xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : *home / ".config";
        return base / "Claude" / "claude_desktop_config.json";
    }
    case Provider::Cursor: return *home / ".cursor" / "mcp.json";
    }
    return std::nullopt;
}

std::optional<fs::path> claude_settings_path() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".claude" / "settings.json";
}

std::optional<fs::path> gemini_settings_path() { return config_path(Provider::Gemini); }

McpServerEntry entry_for(std::string command, mcp::McpScope scope) {
    McpServerEntry entry{std::move(command), {"--mcp-server"}, {}};
    if (scope != mcp::McpScope::Full) {
        entry.args.push_back("--mcp-scope");
        entry.args.push_back(std::string(scope.json_name()));
    }
    return entry;
}

std::string scope_from_args(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--mcp-scope") return i + 1 < args.size() ? args[i + 1] : "full";
    return "full";
}

Result<std::string> registered_command() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("binary path lookup failed: {}", ec.message());
    fs::path canonical = fs::canonical(exe, ec);
    if (ec) return fail("binary path lookup failed: {}", ec.message());
    return to_utf8_lossy(canonical.native());
}

Result<void> check_codex_version_text(std::string_view output) {
    std::string text = to_utf8_lossy(output);
    size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        std::string_view word(text.data() + start, i - start);
        if (word.empty()) continue;
        uint32_t parts[3];
        std::string_view rest = word;
        bool good = true;
        for (int n = 0; n < 3 && good; ++n) {
            size_t dot = rest.find('.');
            std::string_view part = n < 2 ? rest.substr(0, dot) : rest.substr(0, dot);
            if ((n < 2 && dot == std::string_view::npos) || part.empty()) {
                good = false;
                break;
            }
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[n]);
            good = ec == std::errc() && end == part.data() + part.size();
            rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        }
        if (!good) continue;
        if (parts[0] != 0 || parts[1] > 119) return ok();
        return fail("Codex CLI {}.{}.{} is too old for hook install (need ≥ {}.{}.{}). Update via `npm i -g @openai/codex`.",
                    parts[0], parts[1], parts[2], 0, 120, 0);
    }
    return ok();
}

Result<void> check_codex_version() {
    ProcessOptions options;
    options.argv = {"codex", "--version"};
    options.timeout = std::chrono::seconds(10);
    options.max_output = 1 << 16;
    auto ran = run_process(options);
    if (!ran || !ran->success()) return ok();
    return check_codex_version_text(ran->out);
}

Result<void> install(Provider provider, mcp::McpScope scope, const InstallContext& context) {
    auto command = TRY(context.command());
    McpServerEntry entry = entry_for(command, scope);
    if (provider == Provider::Codex) {
        TRY(codex_set_server(std::string(kEntryName), codex_entry_block(entry), CodexForms::install()));
        TRY(check_codex_version());
        return codex_install_hook(hook_command(command, provider));
    }
    TRY(set_json_server(provider, std::string(kEntryName), entry_json(entry)));
    if (provider == Provider::ClaudeCode) {
        auto settings = claude_settings_path();
        if (!settings) return ok();
        return merge_hook_json(*settings, "UserPromptSubmit", hook_command(command, provider));
    }
    if (provider == Provider::Gemini) {
        auto settings = gemini_settings_path();
        if (!settings) return ok();
        return merge_hook_json(*settings, "BeforeAgent", hook_command(command, provider));
    }
    return ok();
}

Result<void> uninstall_json(Provider provider, const std::string& parent, const std::string& name) {
    auto path = config_path(provider);
    if (!path) return fail("no HOME dir");
    std::error_code ec;
    if (!fs::exists(*path, ec)) return ok();
    return rewrite_json(*path, [&](json& root) -> Result<bool> {
        if (!root.is_object()) return false;
        auto servers = root.find(parent);
        if (servers == root.end() || !servers->is_object()) return false;
        if (!remove_json_path(*servers, name)) return false;
        if (servers->empty()) remove_json_path(root, parent);
        return true;
    });
}

Result<void> uninstall(Provider provider) {
    if (provider == Provider::Codex) {
        TRY(codex_remove_server(std::string(kEntryName), CodexForms::plain()));
        return codex_remove_hook();
    }
    TRY(uninstall_json(provider, "mcpServers", std::string(kEntryName)));
    if (provider == Provider::ClaudeCode) {
        auto settings = claude_settings_path();
        return settings ? remove_hook_json(*settings, "UserPromptSubmit") : ok();
    }
    if (provider == Provider::Gemini) {
        auto settings = gemini_settings_path();
        return settings ? remove_hook_json(*settings, "BeforeAgent") : ok();
    }
    return ok();
}

ProviderStatus status_for(Provider provider) {
    ProviderStatus status;
    status.provider = std::string(wire_name(provider));
    status.label = std::string(label(provider));
    auto path = config_path(provider);
    if (!path) {
        status.error = "no HOME dir";
        return status;
    }
    status.config_path = to_utf8_lossy(path->native());
    std::error_code ec;
    if (!fs::exists(*path, ec)) return status;

    std::optional<CodexServer> found;
    if (provider == Provider::Codex) {
        auto server = codex_read_server(std::string(kEntryName));
        if (!server) {
            status.error = server.error();
            return status;
        }
        found = std::move(*server);
    } else {
        auto root = load_json(*path);
        if (!root) {
            status.error = root.error();
            return status;
        }
        const json* entry = nullptr;
        if (root->is_object() && root->contains("mcpServers") && (*root)["mcpServers"].is_object() &&
            (*root)["mcpServers"].contains(kEntryName))
            entry = &(*root)["mcpServers"][std::string(kEntryName)];
        if (entry && entry->is_object() && entry->contains("command") && (*entry)["command"].is_string()) {
            CodexServer server{(*entry)["command"].get<std::string>(), {}};
            if (auto args = entry->find("args"); args != entry->end() && args->is_array())
                for (const auto& a : *args)
                    if (a.is_string()) server.args.push_back(a.get<std::string>());
            found = std::move(server);
        }
    }
    if (found) {
        status.installed = true;
        status.registered_binary = found->command;
        status.registered_scope = scope_from_args(found->args);
    }
    return status;
}

}  // namespace corvane::agent_config
