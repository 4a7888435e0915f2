#include "features/agent_config/commands.h"

#include "features/agent_config/config_writer.h"
#include "platform/commands/command_table.h"

#include <algorithm>
#include <cstdio>

namespace corvane {

// The commands' `provider` argument: a wire name, exactly.
template <>
struct Decode<agent_config::Provider> {
    static Result<agent_config::Provider> from(const json& value) {
        if (!value.is_string()) return type_error(value, "a string");
        return agent_config::provider_from_wire(value.get_ref<const std::string&>());
    }
};

// The commands' `scope` argument: "full", "read-only" or "viewer".
template <>
struct Decode<mcp::McpScope> {
    static Result<mcp::McpScope> from(const json& value) {
        auto scope = TRY(mcp::McpScope::from_json(&value));
        return scope.value_or(mcp::McpScope::Full);
    }
};

}  // namespace corvane

namespace corvane::agent_config {

using commands::Args;
using commands::CallContext;

namespace {

ordered_json rows(const std::vector<ProviderStatus>& statuses) {
    ordered_json out = ordered_json::array();
    for (const auto& s : statuses) out.push_back(write_record(s));
    return out;
}

std::vector<ProviderStatus> all_statuses() {
    std::vector<ProviderStatus> out;
    for (Provider p : kProviders) out.push_back(status_for(p));
    return out;
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.sync("mcp_list_status", [](const Args&, const CallContext&) -> Result<ordered_json> { return rows(all_statuses()); });

    table.sync("mcp_install", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto provider = TRY(args.get<Provider>("provider"));
        auto scope = TRY(args.opt<mcp::McpScope>("scope"));
        TRY(install(provider, scope.value_or(mcp::McpScope::Full)));
        return nullptr;
    });

    table.sync("mcp_uninstall", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        TRY(uninstall(TRY(args.get<Provider>("provider"))));
        return nullptr;
    });

    table.sync("fal_mcp_status", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return rows(service_status(RemoteService::Fal));
    });

    table.sync("fal_mcp_connect", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto provider = TRY(args.get<Provider>("provider"));
        auto enabled = TRY(args.get<bool>("enabled"));
        TRY(fal_mcp_connect(provider, enabled));
        return nullptr;
    });

    table.sync("higgsfield_status", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return rows(service_status(RemoteService::Higgsfield));
    });

    table.sync("higgsfield_connect", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto provider = TRY(args.get<Provider>("provider"));
        auto enabled = TRY(args.get<bool>("enabled"));
        TRY(higgsfield_connect(provider, enabled));
        return nullptr;
    });
}

namespace {

constexpr const char* kUsage =
    "usage: corvane --mcp-config <install|uninstall|list> [claude|codex|gemini] [full|read-only|viewer]";

Result<Provider> parse_provider(const std::optional<std::string>& word) {
    if (!word) return fail("provider required. Use claude, codex, or gemini.");
    if (*word == "claude" || *word == "claude_code" || *word == "claude-code") return Provider::ClaudeCode;
    if (*word == "codex") return Provider::Codex;
    if (*word == "gemini") return Provider::Gemini;
    return fail("unknown provider: {}. Use claude, codex, or gemini.", *word);
}

void print_line(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

int run_config_cli(std::span<const std::string> args) {
    auto flag = std::find(args.begin(), args.end(), std::string("--mcp-config"));
    auto word = [&](size_t n) -> std::optional<std::string> {
        if (flag == args.end() || static_cast<size_t>(args.end() - flag) <= n) return std::nullopt;
        return *(flag + static_cast<std::ptrdiff_t>(n));
    };
    auto sub = word(1), provider_word = word(2), scope_word = word(3);
    if (!sub || (*sub != "list" && *sub != "install" && *sub != "uninstall")) {
        print_line(stderr, kUsage);
        return 2;
    }
    if (*sub == "list") {
        std::string text = "[]";
        try {
            text = rows(all_statuses()).dump(2);
        } catch (const std::exception&) {
        }
        print_line(stdout, text);
        return 0;
    }
    auto provider = parse_provider(provider_word);
    if (!provider) {
        print_line(stderr, provider.error());
        return 2;
    }
    if (*sub == "uninstall") {
        if (auto done = uninstall(*provider); !done) {
            print_line(stderr, fmt::format("Uninstall failed: {}", done.error()));
            return 1;
        }
        print_line(stdout, fmt::format("Uninstalled Corvane MCP entry for {}.", label(*provider)));
        return 0;
    }
    mcp::McpScope scope = mcp::McpScope::Full;
    if (scope_word) {
        // An unknown word must not quietly install the widest scope.
        auto parsed = mcp::McpScope::parse(*scope_word);
        if (!parsed) {
            print_line(stderr, fmt::format("unknown scope: {}. Use full, read-only, or viewer.", *scope_word));
            return 2;
        }
        scope = *parsed;
    }
    if (auto done = install(*provider, scope); !done) {
        print_line(stderr, fmt::format("Install failed: {}", done.error()));
        return 1;
    }
    print_line(stdout, fmt::format("Installed Corvane MCP entry for {} (scope: {}).", label(*provider), scope.json_name()));
    return 0;
}

}  // namespace corvane::agent_config
