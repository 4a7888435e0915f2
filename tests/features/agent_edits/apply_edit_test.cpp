/*
 * Sends apply_edit requests through a BridgeApp to real files in a temporary folder and checks the
 * answer together with the bytes on disk, the backup, the events and the audit record. The fixture
 * installs the handlers and an audit recorder and makes ws the workspace root of window main
 * before a test body runs. A request then goes through the edit helper or app.ask, its side
 * effects land in the file, in .corvane/file-backup beside it and in the shell's event log, and
 * the recorder appends to the shared audits vector under a mutex. Refused edits are held to the
 * opposite: no change, no backup folder, no event, no audit.
 */
#include "features/agent_edits/agent_edits.h"
#include "features/confine/confine.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>

namespace corvane::agent_edits {
namespace {

namespace fs = std::filesystem;
using corvane::testing::answer_err;
using corvane::testing::BridgeApp;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

struct AuditCall {
    std::string root;
    std::string tool;
    json args;
};

struct ApplyEdit : ::testing::Test {
    TempDir tmp{"apply-edit"};
    // The temporary folder is canonicalised because answers and refusals name resolved paths. If
    // it were itself reached through a link, the string comparisons in the tests would fail. tmp
    // has to stay declared above ws and outside, since their initialisers read it.
    fs::path ws = fs::canonical(tmp.path()) / "ws";
    fs::path outside = fs::canonical(tmp.path()) / "outside";
    BridgeApp app;
    std::mutex audits_mutex;  // edits on several threads record at once
    std::vector<AuditCall> audits;

    void SetUp() override {
        register_kind_handlers();
        set_audit_recorder([this](const std::string& root, std::string_view tool, const json& args) -> Result<void> {
            std::lock_guard lock(audits_mutex);
            audits.push_back({root, std::string(tool), args});
            return ok();
        });
        fs::create_directories(ws / "sub");
        fs::create_directories(outside);
        EXPECT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", ws.string()}}));
    }
    // The recorder captured this fixture, so it is taken out before the fixture is destroyed. Left
    // in place, a later edit would write into a dead audits vector.
    void TearDown() override { set_audit_recorder(nullptr); }

    json edit(const std::string& path, const std::string& find, const std::string& replace) {
        return app.ask("apply_edit", {{"path", path}, {"find", find}, {"replace", replace}});
    }
    std::vector<fs::path> backups(const fs::path& folder) {
        std::vector<fs::path> out;
        // With an error code the iterator does not throw on a missing folder but equals the end,
        // so a file that was never backed up gives an empty list.
        std::error_code ec;
        for (auto& entry : fs::directory_iterator(folder / ".corvane" / "file-backup", ec)) out.push_back(entry.path());
        // Directory order is unspecified. Sorting makes the result repeatable, by name and not by
        // age.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ApplyEdit, ReplacesTheOneOccurrenceKeepingABackupTheModeAndTellingTheWindows) {
    auto file = ws / "sub" / "a.md";
    write_file(file, "hello x");
    ::chmod(file.c_str(), 0600);
    // The detour through sub/.. separates two spellings of one file: the answer and the events
    // must carry the resolved path, the audit the spelling that was sent.
    auto got = edit((ws / "sub" / ".." / "sub" / "a.md").string(), "x", "y");
    ASSERT_EQ(got["ok"], true) << got;
    EXPECT_EQ(read_file(file), "hello y");
    EXPECT_EQ(confine::permission_bits(file), mode_t(0600)) << "a private file stays private";

    auto copies = backups(ws / "sub");
    ASSERT_EQ(copies.size(), 1u) << "the backup sits beside the file, not at the workspace root";
    EXPECT_EQ(read_file(copies[0]), "hello x");
    EXPECT_EQ(confine::permission_bits(copies[0]), mode_t(0600));
    EXPECT_TRUE(copies[0].filename().string().starts_with("a.md.bak-"));
    // The whole object is compared, so an extra or missing field fails too. Both texts are 7 bytes
    // long, which is why the two sizes agree.
    EXPECT_EQ(got["data"], (json{{"applied", true},
                                 {"backup_path", copies[0].string()},
                                 {"bytes_after", 7},
                                 {"bytes_before", 7},
                                 {"path", file.string()}}));

    // Both events, in order, with the resolved path.
    std::vector<std::string> names;
    // Other events in the log are passed over, while the relative order of these two is kept.
    for (auto& e : app.shell.event_log())
        if (e.name == "corvane:ai-file-edit" || e.name == "corvane:apply-edit-reload") names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"corvane:ai-file-edit", "corvane:apply-edit-reload"}));
    EXPECT_EQ(app.events("corvane:ai-file-edit").at(0).payload, (json{{"path", file.string()}}));
    EXPECT_EQ(app.events("corvane:apply-edit-reload").at(0).payload, json(file.string()));
    EXPECT_EQ(app.events("corvane:apply-edit-reload").at(0).target, "*");

    // The audit keeps the path as the agent wrote it.
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].root, ws.string());
    EXPECT_EQ(audits[0].tool, "apply_edit");
    // The audit holds the lengths of the two texts, here 1 and 1, and not the texts themselves.
    EXPECT_EQ(audits[0].args, (json{{"find_len", 1},
                                    {"path", (ws / "sub" / ".." / "sub" / "a.md").string()},
                                    {"replace_len", 1}}));
}

TEST_F(ApplyEdit, ScriptsKeepTheirExecuteBitAndSecondBackupsGetTheirOwnName) {
    auto script = ws / "run.sh";
    write_file(script, "echo one\n");
    ::chmod(script.c_str(), 0755);
    ASSERT_EQ(edit(script.string(), "one", "two")["ok"], true);
    // The second edit follows at once, so a backup name built from the second alone would collide
    // and lose the "echo one" copy.
    ASSERT_EQ(edit(script.string(), "two", "three")["ok"], true);
    EXPECT_EQ(confine::permission_bits(script), mode_t(0755));
    EXPECT_EQ(read_file(script), "echo three\n");
    auto copies = backups(ws);
    ASSERT_EQ(copies.size(), 2u) << "two edits in one second keep both old versions";
    // A set is used because the sorted names need not follow the order of the edits.
    std::set<std::string> contents{read_file(copies[0]), read_file(copies[1])};
    EXPECT_EQ(contents, (std::set<std::string>{"echo one\n", "echo two\n"}));
}

TEST_F(ApplyEdit, CountsWithoutOverlapAndMatchesBytesExactly) {
    auto file = ws / "a.txt";
    write_file(file, "aaa");
    // In "aaa" the text "aa" fits at offsets 0 and 1. Counting with overlap would give two matches
    // and a refusal; without it there is one, and "aa" + "a" becomes "b" + "a", 2 bytes.
    auto got = edit(file.string(), "aa", "b");
    ASSERT_EQ(got["ok"], true) << got;
    EXPECT_EQ(read_file(file), "ba");
    EXPECT_EQ(got["data"]["bytes_after"], 2);

    // Line endings are not normalised: a search with a bare newline does not match text that has a
    // carriage return before it.
    write_file(file, "one\r\ntwo\r\n");
    EXPECT_EQ(edit(file.string(), "one\ntwo", "x"),
              answer_err("find string not found in " + file.string() +
                         ". Widen the context and retry (include surrounding lines to disambiguate)."));
    // An empty replacement deletes; replacing a text by itself still rewrites.
    write_file(file, "keep DROP keep");
    ASSERT_EQ(edit(file.string(), " DROP", "")["ok"], true);
    EXPECT_EQ(read_file(file), "keep keep");
    ASSERT_EQ(edit(file.string(), "keep keep", "keep keep")["ok"], true);
    // Three edits succeeded: "aa", " DROP" and the one that changed nothing. The failed search in
    // between sent no event.
    EXPECT_EQ(app.events("corvane:apply-edit-reload").size(), 3u);
}

TEST_F(ApplyEdit, FailuresChangeNothingAndSayWhy) {
    auto file = ws / "a.md";
    write_file(file, "x and x");
    write_file(outside / "secret.md", "x");
    fs::create_symlink(outside / "secret.md", ws / "link.md");
    // The byte 0xE9 followed by a space is not valid UTF-8. The find string does occur in this
    // file, so only the encoding can be the cause of the refusal.
    write_file(ws / "latin1.md", "caf\xE9 x");
    const std::string refused_tail =
        " is outside the current workspace. Open the file in Corvane Pro first or pass a path under the workspace root.";
    struct Case {
        std::string path, find, error;
    };
    // The order of the checks shows here. An empty find is reported even for a path outside the
    // workspace, so it is tested before the path. The link and the ".." path are refused under the
    // name of the file they resolve to, and a missing file already fails when its path is
    // resolved.
    const Case cases[] = {
        {(outside / "secret.md").string(), "", "find cannot be empty"},
        {(outside / "secret.md").string(), "x", "refused: " + (outside / "secret.md").string() + refused_tail},
        {(ws / "link.md").string(), "x", "refused: " + (outside / "secret.md").string() + refused_tail},
        {(ws / ".." / "outside" / "secret.md").string(), "x", "refused: " + (outside / "secret.md").string() + refused_tail},
        {(ws / "gone.md").string(), "x", "canonicalize " + (ws / "gone.md").string() + ": No such file or directory"},
        {file.string(), "x",
         "find string matched 2 places in " + file.string() +
             "; expected exactly 1. Widen the context and retry so the match is unambiguous."},
        {(ws / "latin1.md").string(), "x", "read " + (ws / "latin1.md").string() + ": stream did not contain valid UTF-8"},
        {(ws / "sub").string(), "x", "read " + (ws / "sub").string() + ": Is a directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(edit(c.path, c.find, "y"), answer_err(c.error)) << c.path;
    EXPECT_EQ(read_file(file), "x and x");
    EXPECT_EQ(read_file(outside / "secret.md"), "x");
    // The backup folder may be created only after all checks have passed, or a refused edit would
    // leave a trace in the workspace.
    EXPECT_FALSE(fs::exists(ws / ".corvane")) << "no backup folder for a refused edit";
    EXPECT_TRUE(app.events("corvane:ai-file-edit").empty());
    EXPECT_TRUE(audits.empty());
}

TEST_F(ApplyEdit, ActiveFilesOutsideTheWorkspaceAreEditableAndNoRootMeansNoAudit) {
    auto shown = outside / "shown.md";
    write_file(shown, "v1");
    // The file is made active in a second window, main-2, yet the edit is accepted. Being shown in
    // one window is enough, even though the file lies outside the workspace.
    ASSERT_TRUE(app.call("main-2", "mcp_bridge_set_active_file", {{"path", shown.string()}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", nullptr}}));
    // Clearing the root alone is not enough for this case; the launch folder of main is removed as
    // well, so neither can stand in as its workspace.
    app.state->launch_cwd.erase("main");
    ASSERT_EQ(edit(shown.string(), "v1", "v2")["ok"], true);
    EXPECT_EQ(read_file(shown), "v2");
    EXPECT_TRUE(audits.empty()) << "the target window has no workspace";
}

TEST_F(ApplyEdit, WithoutTheAppHandleTheEditIsMadeSilently) {
    BridgeApp early(false);
    // The root is put straight into the state of this second app, because the fixture's set-up
    // only configured its own.
    early.state->workspace_root.set("main", ws.string());
    write_file(ws / "e.md", "x");
    EXPECT_EQ(early.ask("apply_edit", {{"path", (ws / "e.md").string()}, {"find", "x"}, {"replace", "y"}})["ok"], true);
    EXPECT_EQ(read_file(ws / "e.md"), "y");
    EXPECT_TRUE(early.shell.event_log().empty());
}

TEST_F(ApplyEdit, ABackupFolderThatCannotBeMadeFallsBackBesideTheFile) {
    auto file = ws / "Makefile";
    write_file(file, "all: x\n");
    // A plain file now has the name of the folder, so creating .corvane/file-backup must fail. The
    // edit still goes through and still keeps a backup.
    write_file(ws / ".corvane", "a file where the folder would go");
    auto got = edit(file.string(), "x", "y");
    ASSERT_EQ(got["ok"], true) << got;
    std::string backup = got["data"]["backup_path"];
    // For a file without an extension the fallback name has two dots in a row, and the prefix pins
    // that form.
    EXPECT_TRUE(backup.starts_with((ws / "Makefile..bak-").string())) << backup;
    EXPECT_EQ(read_file(backup), "all: x\n");
}

TEST_F(ApplyEdit, ConcurrentEditsOfOneFileAreSerialised) {
    auto file = ws / "count.txt";
    write_file(file, "n=0;");
    constexpr int threads = 4, rounds = 10;
    // Workers only count failures here, and the test thread judges the total after the joins.
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Each edit consumes the single ";" and puts one back, so the next edit again
                // finds exactly one match: "n=0;" becomes "n=0+00;" and then perhaps "n=0+00+10;".
                // Two edits working from the same old text would drop a "+", so the final count
                // must be 4 * 10 = 40.
                auto got = app.ask("apply_edit", {{"path", file.string()}, {"find", ";"}, {"replace", fmt::format("+{}{};", t, i)}});
                if (got["ok"] != true) ++refused;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(refused, 0);
    auto text = read_file(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '+'), threads * rounds) << "no edit was lost: " << text;
}

}  // namespace
}  // namespace corvane::agent_edits
