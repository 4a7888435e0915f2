#include "core/json_strict.h"
#include "features/agent_config/commands.h"
#include "features/agent_config/config_writer.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvane::agent_config {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

json load(const fs::path& p) { return *parse_strict(read_file(p)); }

InstallContext fixed_command(std::string command) {
    return InstallContext{[command] { return Result<std::string>(command); }};
}

// A "codex" on PATH that prints `version` and appends each call to calls.log.
struct FakeCodex {
    TempDir bin{"fake-codex"};
    ScopedEnv env;
    explicit FakeCodex(const std::string& version) {
        write_file(bin / "codex", "#!/bin/sh\necho \"$@\" >> '" + (bin / "calls.log").string() + "'\necho '" + version + "'\n");
        ::chmod((bin / "codex").c_str(), 0755);
        env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    }
    std::string calls() const { return fs::exists(bin / "calls.log") ? read_file(bin / "calls.log") : ""; }
};

TEST(ScopeFromArgs, ReadsTheWordAfterTheFlag) {
    EXPECT_EQ(scope_from_args({"--mcp-server"}), "full");
    EXPECT_EQ(scope_from_args({"--mcp-server", "--mcp-scope", "viewer"}), "viewer");
    EXPECT_EQ(scope_from_args({"--mcp-server", "--mcp-scope"}), "full");
    EXPECT_EQ(scope_from_args({"--mcp-scope", "odd", "--mcp-scope", "viewer"}), "odd");
}

TEST(Install, EveryProviderWritesItsEntryAndHookAndStatusReadsThemBack) {
    TempHome home;
    ScopedEnv env("XDG_CONFIG_HOME", std::nullopt);
    FakeCodex codex("codex-cli 0.177.3");
    const std::string exe = "/opt/Corvane Pro/it's/corvane";
    for (Provider p : kProviders) ASSERT_TRUE(install(p, mcp::McpScope::ReadOnly, fixed_command(exe))) << wire_name(p);

    json entry = {{"command", exe}, {"args", {"--mcp-server", "--mcp-scope", "read-only"}}};
    EXPECT_EQ(load(home / ".claude.json"), (json{{"mcpServers", {{"corvane", entry}}}}));
    EXPECT_EQ(load(home / ".cursor/mcp.json"), (json{{"mcpServers", {{"corvane", entry}}}}));
    EXPECT_EQ(load(home / ".config/Claude/claude_desktop_config.json"), (json{{"mcpServers", {{"corvane", entry}}}}));
    json claude_hooks = load(home / ".claude/settings.json")["hooks"]["UserPromptSubmit"];
    ASSERT_EQ(claude_hooks.size(), 1u);
    EXPECT_EQ(claude_hooks[0]["hooks"][0]["command"], "'/opt/Corvane Pro/it'\\''s/corvane' --snapshot");
    json gemini = load(home / ".gemini/settings.json");
    EXPECT_EQ(gemini["mcpServers"]["corvane"], entry);
    EXPECT_EQ(gemini["hooks"]["BeforeAgent"][0]["hooks"][0]["command"],
              "'/opt/Corvane Pro/it'\\''s/corvane' --snapshot --hook-event BeforeAgent");
    std::string toml = read_file(home / ".codex/config.toml");
    EXPECT_NE(toml.find("[[hooks.UserPromptSubmit]]"), std::string::npos);
    EXPECT_EQ(codex.calls(), "--version\n");

    for (Provider p : kProviders) {
        auto s = status_for(p);
        EXPECT_TRUE(s.installed) << wire_name(p);
        EXPECT_EQ(s.registered_binary, exe);
        EXPECT_EQ(s.registered_scope, "read-only");
        EXPECT_EQ(s.error, std::nullopt);
    }
    EXPECT_EQ(dump_record(status_for(Provider::Cursor), -1),
              fmt::format(R"({{"provider":"cursor","label":"Cursor","config_path":"{}","installed":true,"registered_binary":"{}","registered_scope":"read-only","error":null}})",
                          (home / ".cursor/mcp.json").string(), exe));

    for (Provider p : kProviders) ASSERT_TRUE(uninstall(p)) << wire_name(p);
    for (Provider p : kProviders) EXPECT_FALSE(status_for(p).installed) << wire_name(p);
    EXPECT_EQ(load(home / ".claude.json"), json::object());
    EXPECT_EQ(load(home / ".claude/settings.json"), json::object());
    EXPECT_EQ(load(home / ".gemini/settings.json"), json::object());
    EXPECT_EQ(read_file(home / ".codex/config.toml").find("corvane"), std::string::npos);
}

TEST(Install, FullScopeWritesNoScopeAndReplacesTheOldEntryWhole) {
    TempHome home;
    write_file(home / ".cursor/mcp.json",
               R"({"mcpServers":{"corvane":{"command":"old","env":{"K":"v"},"x":1},"other":{"command":"o"}},"zeta":true})");
    ASSERT_TRUE(install(Provider::Cursor, mcp::McpScope::Full, fixed_command("/c")));
    EXPECT_EQ(load(home / ".cursor/mcp.json"),
              (json{{"mcpServers", {{"corvane", {{"command", "/c"}, {"args", {"--mcp-server"}}}}, {"other", {{"command", "o"}}}}},
                    {"zeta", true}}));
    EXPECT_EQ(status_for(Provider::Cursor).registered_scope, "full");

    // A root that is not an object is replaced; the old file stays as the backup.
    write_file(home / ".cursor/mcp.json", "[1]");
    ASSERT_TRUE(install(Provider::Cursor, mcp::McpScope::Viewer, fixed_command("/c")));
    EXPECT_EQ(load(home / ".cursor/mcp.json").size(), 1u);
}

TEST(Install, AHookFailureKeepsTheEntryAlreadyWritten) {
    TempHome home;
    write_file(home / ".claude/settings.json", R"({"hooks":"x"})");
    auto done = install(Provider::ClaudeCode, mcp::McpScope::Full, fixed_command("/c"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "hooks is not an object");
    EXPECT_TRUE(status_for(Provider::ClaudeCode).installed);
    EXPECT_EQ(read_file(home / ".claude/settings.json"), R"({"hooks":"x"})");
}

TEST(Install, CodexVersionDecidesTheHook) {
    struct Case {
        std::string output;
        bool hook;
    };
    const Case cases[] = {
        {"codex-cli 0.119.3", false}, {"codex-cli 0.120.0", true}, {"codex-cli 1.0.0", true},
        {"codex-cli 0.119", true},    {"weird", true},
    };
    for (const auto& c : cases) {
        TempHome home;
        FakeCodex codex(c.output);
        auto done = install(Provider::Codex, mcp::McpScope::Full, fixed_command("/c"));
        EXPECT_EQ(done.has_value(), c.hook) << c.output;
        if (!c.hook) {
            EXPECT_EQ(done.error(),
                      "Codex CLI 0.119.3 is too old for hook install (need ≥ 0.120.0). Update via `npm i -g @openai/codex`.");
        }
        EXPECT_TRUE(status_for(Provider::Codex).installed) << c.output;
        EXPECT_EQ(read_file(home / ".codex/config.toml").find("hooks.UserPromptSubmit") != std::string::npos, c.hook);
    }
    TempHome home;
    ScopedEnv env("PATH", "/nonexistent");
    EXPECT_TRUE(install(Provider::Codex, mcp::McpScope::Full, fixed_command("/c")));
}

TEST(Status, OnlyReadsAndReportsProblems) {
    TempHome home;
    FakeCodex codex("codex-cli 0.177.3");
    write_file(home / ".claude.json", "{bad");
    write_file(home / ".codex/config.toml", "[mcp_servers.corvane]\ncommand = 3\n");
    write_file(home / ".gemini/settings.json", R"({"mcpServers":{"corvane":{"command":"/g","args":["--mcp-scope",1,"viewer"]}}})");
    auto before = std::vector<std::string>{read_file(home / ".claude.json"), read_file(home / ".codex/config.toml")};

    auto claude = status_for(Provider::ClaudeCode);
    EXPECT_FALSE(claude.installed);
    ASSERT_TRUE(claude.error);
    EXPECT_EQ(claude.error->rfind("parse " + (home / ".claude.json").string() + ": ", 0), 0u);
    EXPECT_FALSE(status_for(Provider::Codex).installed);
    EXPECT_EQ(status_for(Provider::Codex).error, std::nullopt);
    auto gemini = status_for(Provider::Gemini);
    EXPECT_TRUE(gemini.installed);
    EXPECT_EQ(gemini.registered_scope, "viewer");  // non-strings skipped
    auto cursor = status_for(Provider::Cursor);
    EXPECT_FALSE(cursor.installed);
    EXPECT_EQ(cursor.error, std::nullopt);
    EXPECT_FALSE(fs::exists(home / ".cursor"));

    write_file(home / ".codex/config.toml", "x = [");
    EXPECT_EQ(status_for(Provider::Codex).error->rfind("parse: ", 0), 0u);
    EXPECT_EQ(codex.calls(), "");  // the status never starts the program
    EXPECT_EQ(read_file(home / ".claude.json"), before[0]);

    ScopedEnv no_home;
    no_home.set("HOME", std::nullopt);
    no_home.set("USERPROFILE", std::nullopt);
    auto none = status_for(Provider::Codex);
    EXPECT_EQ(none.config_path, "");
    EXPECT_EQ(none.error, "no HOME dir");
}

TEST(RemoteServices, FalNeedsAKeyAndWritesEachAgentsShape) {
    TempHome home;
    write_file(home / ".claude.json", R"({"mcpServers":{"corvane":{"command":"/c","args":["--mcp-server"]}}})");
    const std::string before = read_file(home / ".claude.json");
    auto no_key = [] { return std::optional<std::string>(); };
    for (Provider p : kCliProviders) {
        auto done = fal_mcp_connect(p, true, no_key);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "fal is not connected: paste your fal API key in the video provider settings first");
    }
    EXPECT_EQ(read_file(home / ".claude.json"), before);
    EXPECT_FALSE(fs::exists(home / ".codex"));
    EXPECT_FALSE(fs::exists(home / ".gemini"));
    EXPECT_EQ(fal_mcp_connect(Provider::Cursor, true, no_key).error(), "fal MCP connect is only supported for the CLI providers");
    EXPECT_EQ(higgsfield_connect(Provider::ClaudeDesktop, true).error(),
              "Higgsfield MCP connect is only supported for the CLI providers");

    auto key = [] { return std::optional<std::string>("sk-\"secret\""); };
    for (Provider p : kCliProviders) ASSERT_TRUE(fal_mcp_connect(p, true, key)) << wire_name(p);
    for (Provider p : kCliProviders) ASSERT_TRUE(higgsfield_connect(p, true)) << wire_name(p);
    json claude = load(home / ".claude.json")["mcpServers"];
    EXPECT_EQ(claude["fal-ai"], (json{{"type", "http"}, {"url", "https://mcp.fal.ai/mcp"}, {"headers", {{"Authorization", "Bearer sk-\"secret\""}}}}));
    EXPECT_EQ(claude["corvane"], (json{{"command", "/c"}, {"args", {"--mcp-server"}}}));
    json gemini = load(home / ".gemini/settings.json")["mcpServers"];
    EXPECT_EQ(gemini["fal-ai"], (json{{"httpUrl", "https://mcp.fal.ai/mcp"}, {"headers", {{"Authorization", "Bearer sk-\"secret\""}}}}));
    EXPECT_EQ(gemini["higgsfield"], (json{{"httpUrl", "https://mcp.higgsfield.ai/mcp"}}));
    std::string toml = read_file(home / ".codex/config.toml");
    EXPECT_NE(toml.find("[mcp_servers.higgsfield]\ntype = \"streamable_http\"\nurl = \"https://mcp.higgsfield.ai/mcp\"\n"), std::string::npos) << toml;
    EXPECT_NE(toml.find("http_headers = { Authorization = \"Bearer sk-\\\"secret\\\"\" }"), std::string::npos) << toml;

    for (auto service : {RemoteService::Fal, RemoteService::Higgsfield}) {
        auto rows = service_status(service);
        ASSERT_EQ(rows.size(), 3u);
        for (const auto& r : rows) EXPECT_TRUE(r.installed) << r.provider;
    }
    for (Provider p : kCliProviders) ASSERT_TRUE(fal_mcp_connect(p, false, no_key));
    for (Provider p : kCliProviders) ASSERT_TRUE(higgsfield_connect(p, false));
    for (const auto& r : service_status(RemoteService::Fal)) EXPECT_FALSE(r.installed) << r.provider;
    EXPECT_FALSE(load(home / ".gemini/settings.json").contains("mcpServers"));
    EXPECT_EQ(read_file(home / ".codex/config.toml").find("mcp_servers"), std::string::npos);
    EXPECT_EQ(load(home / ".claude.json")["mcpServers"].size(), 1u);

    // Any value under the name counts as installed.
    write_file(home / ".claude.json", R"({"mcpServers":{"fal-ai":null}})");
    EXPECT_TRUE(service_installed(RemoteService::Fal, Provider::ClaudeCode));
}

json call(commands::CommandTable& table, const std::string& name, json args, std::string* error = nullptr) {
    auto answer = table.find(name)->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", AppHandle{}});
    if (!answer) {
        if (error) *error = answer.error();
        return "failed";
    }
    return json::parse(answer->dump());
}

TEST(Commands, RefuseBadArgumentsBeforeAnyFileIsTouched) {
    TempHome home;
    commands::CommandTable table;
    register_commands(table);
    struct Case {
        std::string command;
        json args;
        std::string error_part;
    };
    const Case cases[] = {
        {"mcp_install", json::object(), "missing required key provider"},
        {"mcp_install", {{"provider", "Cursor"}},
         "unknown variant `Cursor`, expected one of `claude_code`, `codex`, `gemini`, `claude_desktop`, `cursor`"},
        {"mcp_install", {{"provider", "cursor"}, {"scope", "readonly"}}, "unknown variant `readonly`"},
        {"fal_mcp_connect", {{"provider", "codex"}, {"enabled", "yes"}}, "expected a boolean"},
        {"higgsfield_connect", {{"provider", "codex"}}, "missing required key enabled"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(call(table, c.command, c.args, &error), "failed") << c.command;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_empty(home.path()));

    EXPECT_EQ(call(table, "mcp_install", {{"provider", "cursor"}, {"scope", nullptr}}), nullptr);
    EXPECT_EQ(load(home / ".cursor/mcp.json")["mcpServers"]["corvane"]["args"], json::array({"--mcp-server"}));
    json rows = call(table, "mcp_list_status", json::object());
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r["provider"]);
    EXPECT_EQ(order, (std::vector<std::string>{"claude_code", "codex", "gemini", "claude_desktop", "cursor"}));
    EXPECT_FALSE(rows[0].contains("registered_scope"));
    EXPECT_TRUE(rows[0]["registered_binary"].is_null());
    EXPECT_EQ(rows[4]["registered_scope"], "full");
    EXPECT_EQ(call(table, "fal_mcp_status", json::object()).size(), 3u);
    std::string error;
    call(table, "fal_mcp_connect", {{"provider", "cursor"}, {"enabled", true}}, &error);
    EXPECT_EQ(error, "fal MCP connect is only supported for the CLI providers");
}

}  // namespace
}  // namespace corvane::agent_config
