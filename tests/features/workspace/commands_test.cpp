#include "features/workspace/commands.h"

#include "features/workspace/meta.h"
#include "platform/commands/command_table.h"
#include "tests/features/workspace/workspace_test_support.h"

#include <gtest/gtest.h>

namespace corvane::workspace {
namespace {

using namespace testing;
using commands::Args;
using commands::CallContext;
using commands::CommandTable;
using commands::Mode;

struct Commands {
    CommandTable table;
    Commands() { register_commands(table); }
    Result<ordered_json> call(const std::string& name, json args) const {
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        return command->sync(Args(name, std::move(args)), CallContext{"main", {}});
    }
};

TEST(WorkspaceCommands, AreAllSynchronous) {
    Commands c;
    const std::map<std::string, Mode> expected = {
        {"clean_workspace_now", Mode::sync},          {"create_workspace", Mode::sync},
        {"workspace_meta_ensure_gitignore", Mode::sync}, {"workspace_meta_read", Mode::sync},
        {"workspace_meta_write", Mode::sync},
    };
    EXPECT_EQ(c.table.modes(), expected);
}

TEST(WorkspaceCommands, RefuseUnreadableArgumentsBeforeRunning) {
    Commands c;
    TempDir ws("corvane-wscmd");
    const std::string root = ws.path().string();
    struct Case {
        const char* name;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"workspace_meta_read", json::object(), "command workspace_meta_read missing required key workspaceRoot"},
        {"workspace_meta_write", {{"workspaceRoot", root}}, "command workspace_meta_write missing required key meta"},
        {"workspace_meta_write", {{"workspaceRoot", root}, {"meta", {{"tabs", {{{"active", "yes"}}}}}}},
         "invalid args `meta` for command `workspace_meta_write`: invalid type: string \"yes\", expected a boolean"},
        {"workspace_meta_write", {{"workspaceRoot", root}, {"meta", {{"browser", 3}}}},
         "invalid args `meta` for command `workspace_meta_write`: invalid type: integer `3`, expected struct BrowserMeta"},
        {"create_workspace", {{"parentDir", root}}, "command create_workspace missing required key name"},
        {"clean_workspace_now", {{"workspacePath", root}, {"keepRecentBackups", -1}},
         "invalid args `keepRecentBackups` for command `clean_workspace_now`: invalid value: integer `-1`, expected u64"},
        {"clean_workspace_now", {{"workspacePath", root}, {"cleanStaleOfficeLocks", "no"}},
         "invalid args `cleanStaleOfficeLocks` for command `clean_workspace_now`: invalid type: string \"no\", expected a boolean"},
    };
    for (const auto& c2 : cases) {
        auto answer = c.call(c2.name, c2.args);
        ASSERT_FALSE(answer) << c2.name;
        EXPECT_EQ(answer.error(), c2.error);
    }
    EXPECT_FALSE(fs::exists(ws / ".corvane"));
}

TEST(WorkspaceCommands, WriteThenReadRoundTripsTheRecord) {
    Commands c;
    TempDir ws("corvane-wscmd");
    const std::string root = ws.path().string();
    EXPECT_EQ(c.call("workspace_meta_read", {{"workspaceRoot", root}}).value(), nullptr);

    json meta = {{"schema_version", 0}, {"name", "N"}, {"viewer", {{"zoom_override", 125}}}, {"extra", 1},
                 {"profiles", json::object()}};
    EXPECT_EQ(c.call("workspace_meta_write", {{"workspaceRoot", root}, {"meta", meta}}).value(), nullptr);
    auto read = c.call("workspace_meta_read", {{"workspaceRoot", root}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->dump(), R"({"schema_version":1,"tabs":[],"out_of_workspace_tabs":[],"ai_threads":[],)"
                            R"("viewer":{"zoom_override":125.0},"region_captures":[],"name":"N"})");

    auto bad = c.call("workspace_meta_write", {{"workspaceRoot", (ws / "nope").string()}, {"meta", json::object()}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "workspace_root is not a directory: " + (ws / "nope").string());

    EXPECT_EQ(c.call("workspace_meta_ensure_gitignore", {{"workspaceRoot", root}}).value(), nullptr);
    EXPECT_EQ(read_file(ws / ".corvane/.gitignore"), std::string(kGitignoreText));
}

TEST(WorkspaceCommands, CreateAnswersTheSnakeCaseRecord) {
    Commands c;
    TempDir parent("corvane-wscmd");
    auto created = c.call("create_workspace", {{"parentDir", parent.path().string()}, {"name", " w "}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->dump(), ordered_json({{"workspace_root", (parent / "w").string()},
                                             {"workspace_json_path", (parent / "w/.corvane/workspace.json").string()},
                                             {"already_existed", false}})
                                   .dump());
    auto bad = c.call("create_workspace", {{"parentDir", parent.path().string()}, {"name", ""}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "INVALID_NAME: name must not be empty");
}

TEST(WorkspaceCommands, CleanNowAppliesTheGivenPolicyMembers) {
    Commands c;
    TempDir ws("corvane-wscmd");
    auto backups = ws / ".corvane/file-backup";
    for (int i = 0; i < 4; ++i) {
        write_file(backups / fmt::format("a.bak-{}", i), "x");
        set_mtime(backups / fmt::format("a.bak-{}", i), std::chrono::system_clock::now() - std::chrono::minutes(10 + i));
    }
    write_file(ws / "~$old.docx", "x");
    set_mtime(ws / "~$old.docx", std::chrono::system_clock::now() - std::chrono::hours(2));

    auto answer = c.call("clean_workspace_now", {{"workspacePath", ws.path().string()},
                                                 {"keepRecentBackups", 1},
                                                 {"backupRetentionHours", nullptr},
                                                 {"cleanStaleOfficeLocks", false}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"backups_pruned":3,"locks_quarantined":0})");
    EXPECT_TRUE(fs::exists(ws / "~$old.docx"));

    EXPECT_EQ(c.call("clean_workspace_now", {{"workspacePath", ws.path().string()}})->dump(),
              R"({"backups_pruned":0,"locks_quarantined":1})");

    write_file(ws / "plain", "x");
    auto bad = c.call("clean_workspace_now", {{"workspacePath", (ws / "plain").string()}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "workspace path not a directory: " + (ws / "plain").string());
}

}  // namespace
}  // namespace corvane::workspace
