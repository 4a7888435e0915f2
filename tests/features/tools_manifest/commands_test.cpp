#include "features/tools_manifest/commands.h"

#include "features/tools_manifest/evaluate.h"
#include "features/tools_manifest/evaluate_json.h"
#include "features/tools_manifest/manifest.h"
#include "features/tools_manifest/records_json.h"
#include "platform/commands/command_table.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/features/tools_manifest/python_layout.h"
#include "tests/support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace corvane::tools_manifest {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

class ToolCommands : public ::testing::Test {
protected:
    TempHome home_{"tools-cmd-home"};
    TempDir workspace_{"tools-cmd-ws"};
    ScopedEnv env_{"USERPROFILE", std::nullopt};
    commands::CommandTable table_;

    ToolCommands() { register_commands(table_); }

    std::string root() const { return workspace_.path().string(); }
    fs::path workspace_file() const { return workspace_ / ".corvane" / "tools.json"; }
    fs::path global_file() const { return home_ / ".corvane" / "tools.json"; }

    Result<ordered_json> call(const std::string& name, json args) const {
        const auto* command = table_.find(name);
        if (!command) return fail("no command {}", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", {}});
    }
    Result<ordered_json> write_tool(const std::string& target, json tool, std::string root = "\x01") const {
        return call("mcp_bridge_write_custom_tool",
                    {{"workspaceRoot", root == "\x01" ? this->root() : root}, {"target", target}, {"tool", tool}});
    }
    Result<ordered_json> delete_tool(const std::string& target, const std::string& id, std::string root = "\x01") const {
        return call("mcp_bridge_delete_custom_tool",
                    {{"workspaceRoot", root == "\x01" ? this->root() : root}, {"target", target}, {"toolId", id}});
    }

    static std::vector<std::string> ids_in(const fs::path& file) {
        std::vector<std::string> ids;
        auto manifest = read_manifest(file);
        if (manifest)
            for (const auto& tool : manifest->tools) ids.push_back(tool.id);
        return ids;
    }
    static void expect_python_layout(const fs::path& file) {
        EXPECT_EQ(read_file(file), testing::python_dumps(file)) << file;
    }
};

json tool(const std::string& id, json extra = json::object()) {
    json value = {{"id", id}, {"name", "Tool " + id}, {"kind", "cli"}};
    value.update(extra);
    return value;
}

std::string manifest_text(std::uint32_t version, const std::vector<std::string>& ids) {
    ToolsManifest manifest{version, {}};
    for (const auto& id : ids) manifest.tools.push_back(Tool{id, "Tool " + id, "cli"});
    return *serialize_manifest(manifest);
}

TEST_F(ToolCommands, AreAllSynchronous) {
    const std::map<std::string, commands::Mode> modes = {
        {"mcp_bridge_delete_custom_tool", commands::Mode::sync},
        {"mcp_bridge_migrate_tools_manifest", commands::Mode::sync},
        {"mcp_bridge_workspace_tools", commands::Mode::sync},
        {"mcp_bridge_write_custom_tool", commands::Mode::sync},
    };
    EXPECT_EQ(table_.modes(), modes);
}

TEST_F(ToolCommands, WorkspaceToolsAnswersTheEvaluation) {
    write_file(workspace_ / "hyperframes.json", "{}");
    auto answer = call("mcp_bridge_workspace_tools", {{"workspaceRoot", root()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), write_tools_result(build_result(root())).dump());
    EXPECT_EQ((*answer)["tools"][1]["id"], "hyperframes");
    EXPECT_EQ((*answer)["tools"][1]["matched"], ordered_json::array({"dotfile: hyperframes.json"}));
    EXPECT_EQ(call("mcp_bridge_workspace_tools", json::object()).error(),
              "command mcp_bridge_workspace_tools missing required key workspaceRoot");
}

TEST_F(ToolCommands, WriteCreatesTheWorkspaceFileAndAnswersTheNewEvaluation) {
    auto answer = write_tool("workspace", tool("my-tool", {{"detect", {{"any_of", {{{"dotfile", "marker"}}}}}}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(ids_in(workspace_file()), std::vector<std::string>{"my-tool"});
    EXPECT_EQ(read_manifest(workspace_file())->version, 2u);
    expect_python_layout(workspace_file());
    EXPECT_EQ(answer->dump(), write_tools_result(build_result(root())).dump());

    // The global file is written the same way, and the answer is still the workspace's.
    auto global = write_tool("global", tool("g_1", {{"tier", "curated"}}));
    ASSERT_TRUE(global) << global.error();
    EXPECT_EQ(read_manifest(global_file())->tools.at(0).tier, Tier::curated);
    expect_python_layout(global_file());
    EXPECT_EQ((*global)["workspace_root"], root());
    EXPECT_EQ(global->dump(), write_tools_result(build_result(root())).dump());
}

TEST_F(ToolCommands, WriteReplacesTheFirstEqualIdInPlace) {
    write_file(workspace_file(), manifest_text(1, {"a", "b", "c", "b"}));
    ASSERT_TRUE(write_tool("workspace", tool("b", {{"category", "new"}})));
    auto manifest = read_manifest(workspace_file());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, 1u);
    EXPECT_EQ(ids_in(workspace_file()), (std::vector<std::string>{"a", "b", "c", "b"}));
    EXPECT_EQ(manifest->tools[1].category, "new");
    EXPECT_FALSE(manifest->tools[3].category);
    ASSERT_TRUE(write_tool("workspace", tool("d")));
    EXPECT_EQ(ids_in(workspace_file()), (std::vector<std::string>{"a", "b", "c", "b", "d"}));
    expect_python_layout(workspace_file());
}

TEST_F(ToolCommands, WriteStoresVersionZeroAsOne) {
    for (auto [before, after] : {std::pair{0u, 1u}, {1u, 1u}, {2u, 2u}}) {
        write_file(workspace_file(), manifest_text(before, {"x"}));
        ASSERT_TRUE(write_tool("workspace", tool("y")));
        EXPECT_EQ(read_manifest(workspace_file())->version, after) << before;
    }
}

TEST_F(ToolCommands, WriteRefusals) {
    struct Case {
        std::string target;
        json tool;
        std::string error;
    };
    const Case cases[] = {
        {"workspace", 5, "invalid tool JSON: invalid type: integer `5`, expected struct Tool"},
        {"workspace", json{{"id", "x"}, {"name", "X"}}, "invalid tool JSON: missing field `kind`"},
        {"workspace", tool("x", {{"tier", "Builtin"}}),
         "invalid tool JSON: unknown variant `Builtin`, expected one of `builtin`, `curated`, `community`"},
        {"workspace", tool(""), "id is empty"},
        {"workspace", tool("a b"), "id `a b` must be ASCII alphanumeric, `-`, or `_`"},
        {"workspace", tool("a.b"), "id `a.b` must be ASCII alphanumeric, `-`, or `_`"},
        {"workspace", tool("a/b"), "id `a/b` must be ASCII alphanumeric, `-`, or `_`"},
        {"workspace", tool("caf\u00e9"), "id `caf\u00e9` must be ASCII alphanumeric, `-`, or `_`"},
        {"workspace", tool(" x"), "id ` x` must be ASCII alphanumeric, `-`, or `_`"},
        {"Global", tool("x"), "unknown target `Global`"},
        {"user", tool("x"), "unknown target `user`"},
    };
    for (const auto& c : cases) {
        auto answer = write_tool(c.target, c.tool);
        ASSERT_FALSE(answer) << c.error;
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(workspace_ / ".corvane"));
    EXPECT_FALSE(fs::exists(home_ / ".corvane"));
    EXPECT_TRUE(write_tool("workspace", tool("-_")));
    EXPECT_TRUE(write_tool("workspace", tool("remotion")));  // overrides the built-in entry
    EXPECT_EQ(call("mcp_bridge_write_custom_tool", {{"workspaceRoot", root()}, {"tool", tool("x")}}).error(),
              "command mcp_bridge_write_custom_tool missing required key target");
}

TEST_F(ToolCommands, AnEmptyRootHasNoWorkspaceTarget) {
    TempDir cwd("tools-cmd-cwd");
    const fs::path before = fs::current_path();
    fs::current_path(cwd.path());
    auto written = write_tool("workspace", tool("x"), "");
    write_file(cwd / ".corvane/tools.json", manifest_text(2, {"x"}));
    auto deleted = delete_tool("workspace", "x", "");
    auto global = write_tool("global", tool("g"), "");
    fs::current_path(before);

    EXPECT_EQ(written.error(), "unknown target `workspace`");
    EXPECT_EQ(deleted.error(), "unknown target `workspace`");
    EXPECT_EQ(ids_in(cwd / ".corvane/tools.json"), std::vector<std::string>{"x"});
    ASSERT_TRUE(global) << global.error();
    EXPECT_EQ((*global)["workspace_root"], "");
    EXPECT_EQ(ids_in(global_file()), std::vector<std::string>{"g"});

    // Nor does a root that a NUL byte would cut short to another folder: the argument reader
    // refuses it before the command runs.
    const std::string cut = root() + std::string("\0/x", 3);
    EXPECT_EQ(write_tool("workspace", tool("x"), cut).error(),
              "invalid args `workspaceRoot` for command `mcp_bridge_write_custom_tool`: workspaceRoot contains a NUL byte");
    EXPECT_EQ(delete_tool("workspace", "x", cut).error(),
              "invalid args `workspaceRoot` for command `mcp_bridge_delete_custom_tool`: workspaceRoot contains a NUL byte");
    EXPECT_FALSE(fs::exists(workspace_ / ".corvane"));
}

TEST_F(ToolCommands, AManifestThatDoesNotReadIsRefusedAndKept) {
    const std::string invalid_tier =
        R"({"version": 2, "tools": [{"id": "mine", "name": "Mine", "kind": "cli", "tier": "Builtin"}]})";
    const std::string broken = "{\"version\": 2, \"tools\": [";
    for (const std::string& bytes : {invalid_tier, broken}) {
        write_file(workspace_file(), bytes);
        auto reason = load_manifest(workspace_file());
        ASSERT_FALSE(reason);
        const std::string expected = fmt::format("invalid tools.json {}: {}", workspace_file().string(), reason.error());
        EXPECT_EQ(write_tool("workspace", tool("new")).error(), expected);
        EXPECT_EQ(delete_tool("workspace", "mine").error(), expected);
        EXPECT_EQ(read_file(workspace_file()), bytes);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(workspace_ / ".corvane"), fs::directory_iterator()), 1);
}

TEST_F(ToolCommands, DeleteRemovesEveryEqualIdOrRefuses) {
    write_file(workspace_file(), manifest_text(0, {"a", "mermaid", "b", "a", "remotion"}));
    auto answer = delete_tool("workspace", "a");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(ids_in(workspace_file()), (std::vector<std::string>{"mermaid", "b", "remotion"}));
    EXPECT_EQ(read_manifest(workspace_file())->version, 0u);  // kept as read
    expect_python_layout(workspace_file());
    EXPECT_EQ(answer->dump(), write_tools_result(build_result(root())).dump());
    ASSERT_TRUE(delete_tool("workspace", "mermaid"));
    EXPECT_EQ(ids_in(workspace_file()), (std::vector<std::string>{"b", "remotion"}));

    const std::string kept = read_file(workspace_file());
    for (const char* id : {"hyperframes", "video-use", "remotion", "claude-skills"})
        for (const char* target : {"workspace", "global", "elsewhere"})
            EXPECT_EQ(delete_tool(target, id).error(),
                      fmt::format("`{}` is a built-in tool — overrides remove via reset, not delete", id));
    EXPECT_EQ(delete_tool("workspace", "zzz").error(), "tool `zzz` not found in workspace manifest");
    EXPECT_EQ(delete_tool("Workspace", "b").error(), "unknown target `Workspace`");
    EXPECT_EQ(read_file(workspace_file()), kept);

    // A missing file has nothing to delete, and is not created.
    EXPECT_EQ(delete_tool("global", "b").error(), "tool `b` not found in global manifest");
    EXPECT_FALSE(fs::exists(home_ / ".corvane"));
}

TEST_F(ToolCommands, ConcurrentWritesLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kEach = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!write_tool("workspace", tool(fmt::format("t{}-{}", t, i)))) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ids_in(workspace_file()).size(), static_cast<std::size_t>(kThreads * kEach));
    expect_python_layout(workspace_file());
}

TEST_F(ToolCommands, MigrateUpgradesTheWorkspaceFileThenHomes) {
    write_file(workspace_file(), manifest_text(0, {"w"}));
    write_file(global_file(), manifest_text(1, {"g"}));
    const std::string old_global = read_file(global_file());
    auto answer = call("mcp_bridge_migrate_tools_manifest", {{"workspaceRoot", root()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), ordered_json::parse(fmt::format(R"({{"migrated": [{}, {}], "to_version": 2}})",
                                                              json(workspace_file().string()).dump(),
                                                              json(global_file().string()).dump()))
                                  .dump());
    EXPECT_EQ(read_manifest(workspace_file())->version, 2u);
    expect_python_layout(global_file());
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(home_ / ".corvane"))
        if (entry.path().filename().string().starts_with("tools.json.bak-")) backups.push_back(entry.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups[0]), old_global);

    // Nothing left to upgrade; null, a missing key and an empty root all name no workspace.
    write_file(workspace_file(), manifest_text(1, {"w"}));
    const json none = {{"migrated", json::array()}, {"to_version", 2}};
    for (json args : {json{{"workspaceRoot", nullptr}}, json::object(), json{{"workspaceRoot", ""}}})
        EXPECT_EQ(json(*call("mcp_bridge_migrate_tools_manifest", args)), none) << args.dump();
    EXPECT_EQ(read_manifest(workspace_file())->version, 1u);
}

TEST_F(ToolCommands, MigrateReadsHomeOnly) {
    TempDir profile("tools-cmd-profile");
    write_file(profile / ".corvane/tools.json", manifest_text(1, {"p"}));
    ScopedEnv env;
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", profile.path().string());
    const json none = {{"migrated", json::array()}, {"to_version", 2}};
    EXPECT_EQ(json(*call("mcp_bridge_migrate_tools_manifest", json::object())), none);
    env.set("HOME", "");
    EXPECT_EQ(json(*call("mcp_bridge_migrate_tools_manifest", json::object())), none);
    EXPECT_EQ(read_manifest(profile / ".corvane/tools.json")->version, 1u);
    // A file that does not read is not upgraded and not listed.
    env.set("HOME", home_.path().string());
    write_file(global_file(), "{\"version\": 0, \"tools\": 3}");
    EXPECT_EQ(json(*call("mcp_bridge_migrate_tools_manifest", json::object())), none);
}

TEST_F(ToolCommands, TheBridgeKindEvaluatesTheWindowsWorkspaceOrTheNamedRoot) {
    corvane::testing::BridgeApp app;
    register_kind_handlers();
    EXPECT_EQ(app.ask("workspace_tools"),
              corvane::testing::answer_err("no workspace root (open a folder first or pass `root`)"));

    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", root()}}));
    write_file(workspace_ / ".claude/skills/s/SKILL.md", "");
    const json expected = corvane::testing::answer_ok(json(write_tools_result(build_result(root()))));
    EXPECT_EQ(app.ask("workspace_tools"), expected);
    EXPECT_EQ(app.ask("workspace_tools", {{"root", nullptr}}), expected);
    fs::create_directories(workspace_ / "sub");
    const std::string sub = (workspace_ / "sub").string();
    EXPECT_EQ(app.ask("workspace_tools", {{"root", sub}}),
              corvane::testing::answer_ok(json(write_tools_result(build_result(sub)))));

    // A root no window has open is refused, as for the other listings.
    TempDir elsewhere("tools-cmd-elsewhere");
    auto refused = app.ask("workspace_tools", {{"root", elsewhere.path().string()}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("refused: ")) << refused.dump();
}

}  // namespace
}  // namespace corvane::tools_manifest
