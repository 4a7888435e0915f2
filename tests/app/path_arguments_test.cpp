// Path arguments of the front-end's commands, read from the whole command table as the app builds
// it: a NUL byte in any path argument refuses the call before it does anything, and a folder the
// command works in must be named by an absolute path.
#include "app/command_registry.h"

#include "platform/commands/dispatcher.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;

struct App {
    TempHome home;
    ScopedEnv env{"CORVANE_RELAY_BASE", "http://127.0.0.1:9"};  // nothing listens there
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    Runtime runtime{2, 2};
    std::shared_ptr<commands::CommandTable> table = build_command_table();
    std::unique_ptr<commands::Dispatcher> dispatcher;

    App() {
        manage_feature_state(states);
        dispatcher = std::make_unique<commands::Dispatcher>(table, AppHandle{&shell, &states}, runtime);
    }

    // Dispatches one call as the main window makes it and waits for its answer.
    Result<json> call(const std::string& name, json args) {
        auto promise = std::make_shared<std::promise<Result<json>>>();
        auto future = promise->get_future();
        dispatcher->handle({"main", name, std::move(args)}, [promise](Result<json> r) { promise->set_value(std::move(r)); });
        if (future.wait_for(120s) != std::future_status::ready) return fail("no answer");
        return future.get();
    }
};

// Every file and folder under `root` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out[entry.path().string()] = entry.is_regular_file() ? corvane::testing::read_file(entry.path()) : "<dir>";
    return out;
}

std::string refusal(std::string_view command, std::string_view argument, std::string_view member) {
    return fmt::format("invalid args `{}` for command `{}`: {} contains a NUL byte", argument, command, member);
}

TEST(PathArguments, AreToldByTheirNames) {
    for (const char* key : {"path", "paths", "inboxPath", "workspaceRoot", "workspacePath", "m4aPath", "cwd", "destDir",
                            "targetDir", "parentDir", "sourceFile", "image_paths", "output_dir", "identityFile",
                            "source", "destination", "src", "dest", "targetWorkspace", "bin", "folder"})
        EXPECT_TRUE(commands::names_path(key)) << key;
    for (const char* key : {"content", "text", "stem", "data", "paste", "body", "bytes", "phrase", "prompt", "name",
                            "label", "url", "token", "pathway", "profile"})
        EXPECT_FALSE(commands::names_path(key)) << key;
}

TEST(PathArguments, EveryCommandRefusesANulAnywhereInAPathAndChangesNoFile) {
    App app;
    TempDir outside("corvane-nul");
    corvane::testing::write_file(outside / "keep", "kept");
    fs::create_directories(outside / "W/.corvane-voice");
    const std::string keep = (outside / "keep").string();
    const auto before = tree_of(outside.path());
    const std::string nul(1, '\0');

    struct Shape {
        std::string argument;  // the top-level argument
        std::string member;    // the member the error names
        json value;
    };
    const std::vector<Shape> shapes = {
        {"path", "path", keep + nul + ".bak"},
        {"inboxPath", "inboxPath", keep + nul},
        {"workspaceRoot", "workspaceRoot", nul + keep},
        {"m4aPath", "m4aPath", keep + nul + "/.corvane-voice/x.m4a"},
        {"cwd", "cwd", nul},
        {"paths", "paths", json::array({keep, keep + nul + ".old"})},
        {"req", "input_path", json{{"input_path", keep + nul + ".mp4"}, {"prompt", "a"}}},
    };
    ASSERT_GT(app.table->size(), 400u);
    for (const auto& [name, mode] : app.table->modes()) {
        for (const auto& shape : shapes) {
            auto got = app.call(name, json{{shape.argument, shape.value}, {"stem", "s"}});
            ASSERT_FALSE(got) << name << " took " << shape.argument;
            ASSERT_EQ(got.error(), refusal(name, shape.argument, shape.member));
        }
    }
    EXPECT_EQ(tree_of(outside.path()), before);
}

// What each of these did with a path that a NUL byte cut short: read, copied or deleted another
// file, or wrote over it, and answered success.
TEST(PathArguments, ACutPathNeverReachesAnotherFile) {
    App app;
    TempDir outside("corvane-nul");
    const fs::path w = outside / "W";
    corvane::testing::write_file(w / "secret.txt", "secret");
    corvane::testing::write_file(w / "keep", "kept");
    corvane::testing::write_file(w / ".corvane-voice/x.m4a", "memo");
    const std::string nul(1, '\0');
    const std::string secret = (w / "secret.txt").string();
    const std::string memo = secret + nul + "/.corvane-voice/x.m4a";
    const std::string keep = (w / "keep").string();
    const auto before = tree_of(outside.path());

    struct Case {
        std::string command;
        json args;
        std::string argument;
    };
    const Case cases[] = {
        {"voice_read_bytes", {{"path", memo}}, "path"},
        {"voice_delete", {{"path", memo}}, "path"},
        {"voice_save_as", {{"source", memo}, {"destination", (w / ".corvane-voice/copy.m4a").string()}}, "source"},
        {"voice_transcript_get", {{"path", memo}}, "path"},
        {"recording_delete", {{"m4aPath", memo}, {"includeDerived", true}}, "m4aPath"},
        {"transcript_place_beside", {{"audioPath", secret + nul}, {"docPath", (w / "notes.md").string()}}, "audioPath"},
        {"meeting_summarize",
         {{"transcriptPath", secret + nul}, {"presetId", "meeting"}, {"endpoint", "http://127.0.0.1:9"}, {"model", "m"}},
         "transcriptPath"},
        {"phone_roster_publish", {{"inboxPath", keep + nul}, {"device", {{"id", "d1"}}}, {"workspaces", json::array()}},
         "inboxPath"},
        {"phone_job_update", {{"inboxPath", keep + nul}, {"stem", "s"}, {"patch", {{"status", "done"}}}}, "inboxPath"},
        {"phone_claim_capture", {{"inboxPath", keep + nul}, {"stem", "s"}, {"designated", true}}, "inboxPath"},
        {"sync_phrase_save", {{"path", keep + nul + ".bak"}, {"phrase", "a b c"}, {"body", "b"}}, "path"},
    };
    for (const auto& c : cases) {
        auto got = app.call(c.command, c.args);
        ASSERT_FALSE(got) << c.command << " answered " << got->dump();
        EXPECT_EQ(got.error(), refusal(c.command, c.argument, c.argument));
        EXPECT_EQ(tree_of(outside.path()), before) << c.command;
    }
}

// Restores the working folder when the test ends.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// An empty or relative folder would be the app's own working folder, or one below it.
TEST(FolderArguments, AnEmptyOrRelativeFolderIsRefusedAndTheWorkingFolderStaysEmpty) {
    App app;
    TempDir scratch("corvane-cwd");
    InFolder in(scratch.path());
    // A current sketch, so that a save has something to write.
    ASSERT_TRUE(app.call("sketch_set_current_png", {{"base64", "iVBORw0KGgo="}}));
    struct Case {
        std::string command;
        std::string argument;
        json args;
    };
    const json device = {{"id", "d1"}};
    const Case cases[] = {
        {"phone_job_create", "inboxPath",
         {{"stem", "e"}, {"op", "scan"}, {"sourceFile", "/x.png"}, {"targetWorkspace", "/w"}, {"hub", "h"}}},
        {"phone_job_read", "inboxPath", {{"stem", "e"}}},
        {"phone_job_update", "inboxPath", {{"stem", "e"}, {"patch", {{"status", "done"}}}}},
        {"phone_job_remove", "inboxPath", {{"stem", "e"}}},
        {"phone_claim_capture", "inboxPath", {{"stem", "e"}, {"designated", true}}},
        {"phone_release_claim", "inboxPath", {{"stem", "e"}}},
        {"phone_roster_publish", "inboxPath", {{"device", device}, {"workspaces", json::array()}}},
        {"relay_adopt_workspace", "workspaceRoot", {{"workspaceId", "ws-1"}}},
        {"relay_list_backups", "workspaceRoot", {{"token", "t"}}},
        {"relay_push_backup", "workspaceRoot", {{"token", "t"}}},
        {"relay_pull_backup", "workspaceRoot", {{"token", "t"}}},
        {"relay_sync_sidecar", "workspaceRoot", {{"token", "t"}}},
        {"sketch_save_named", "workspaceRoot", {{"name", "first"}}},
        {"sketch_save_auto", "workspaceRoot", json::object()},
    };
    for (const auto& c : cases) {
        for (const char* folder : {"", "inbox", "./inbox", "a/b"}) {
            json args = c.args;
            args[c.argument] = folder;
            auto got = app.call(c.command, args);
            ASSERT_FALSE(got) << c.command << " with \"" << folder << "\" answered " << got->dump();
            EXPECT_EQ(got.error(), fmt::format("invalid args `{}` for command `{}`: {} must be an absolute folder path",
                                               c.argument, c.command, c.argument));
            EXPECT_TRUE(fs::is_empty(scratch.path())) << c.command << " with \"" << folder << "\"";
        }
    }
}

}  // namespace
}  // namespace corvane::app
