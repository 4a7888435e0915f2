/*
 * Runs the notebook requests against one small notebook file and checks the answer, the saved
 * JSON, the backups and the events. The fixture writes that file afresh for each test and sets its
 * folder as the workspace root; ask then sends a request with the file's path filled in.
 * Successful edits rewrite the notebook and leave one backup and two events each, while reads and
 * refused edits must leave the file's bytes and the backup folder untouched.
 */
#include "features/agent_edits/agent_edits.h"
#include "features/confine/confine.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvane::agent_edits {
namespace {

namespace fs = std::filesystem;
using corvane::testing::answer_err;
using corvane::testing::answer_ok;
using corvane::testing::BridgeApp;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Page 1 has an image and one item and page 2 has neither, so both branches can be reached without
// further set-up. The keys are not in sorted order, so a rewritten file differs from this text
// even where its content is the same.
constexpr const char* fixture =
    R"({"v":1,"kind":"htmlnote","title":"Lab","pages":[{"n":1,"png":"UE5H","items":[{"id":"t1","kind":"text","text":"old"}]},{"n":2}]})";

struct NotebookKinds : ::testing::Test {
    TempDir tmp{"notebook-kinds"};
    fs::path ws = fs::canonical(tmp.path()) / "ws";
    fs::path file = ws / "lab.htmlnote";
    BridgeApp app;

    void SetUp() override {
        register_kind_handlers();
        fs::create_directories(ws);
        // The mode set next, 0640, lets a test see whether a rewrite keeps the permissions.
        write_file(file, fixture);
        ::chmod(file.c_str(), 0640);
        ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", ws.string()}}));
    }
    // The fields are taken by value, so adding the path does not alter the caller's table of
    // cases. A path passed in is overwritten; tests that need another file call app.ask directly.
    json ask(const std::string& kind, json fields) {
        fields["path"] = file.string();
        return app.ask(kind, std::move(fields));
    }
    std::size_t backups() {
        // A missing folder sets the error code and counts as 0, which is the expected state after
        // a refused edit.
        std::error_code ec;
        auto it = fs::directory_iterator(ws / ".corvane" / "file-backup", ec);
        return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
    }
};

TEST_F(NotebookKinds, ANewTextBoxIsWrittenAsCompactSortedJsonWithABackupAndBothEvents) {
    auto got = ask("notebook_text_set", {{"page", 1}, {"text", "hello"}});
    // The new id is made of the page and a running number. Page 1 already holds t1, so its new box
    // gets 2, while the empty page 2 starts at 1.
    EXPECT_EQ(got, answer_ok({{"id", "ai-1-2"}, {"page", 1}}));
    auto empty_page = ask("notebook_text_set", {{"page", 2}, {"text", "first"}, {"x", 0.5}});
    EXPECT_EQ(empty_page, answer_ok({{"id", "ai-2-1"}, {"page", 2}}));

    std::string text = read_file(file);
    auto parsed = json::parse(text);
    // Parsing and dumping again gives sorted keys without spaces, so equality pins the exact
    // format of the file and not just its content.
    EXPECT_EQ(text, parsed.dump()) << "compact, keys sorted";
    EXPECT_EQ(parsed["pages"][1]["items"][0]["x"], 0.5);
    EXPECT_EQ(confine::permission_bits(file), mode_t(0640));
    EXPECT_EQ(backups(), 2u);
    std::vector<fs::path> copies;
    for (auto& entry : fs::directory_iterator(ws / ".corvane" / "file-backup")) copies.push_back(entry.path());
    // The check on the first copy needs the backup names to sort in the order they were made, even
    // when both edits fall in the same second.
    std::sort(copies.begin(), copies.end());
    EXPECT_TRUE(copies[0].filename().string().starts_with("lab.htmlnote.bak-")) << copies[0];
    EXPECT_EQ(read_file(copies[0]), fixture) << "the first copy holds the notebook as it was";

    std::vector<std::pair<std::string, json>> events;
    for (auto& e : app.shell.event_log())
        if (e.name == "corvane:ai-file-edit" || e.name == "corvane:apply-edit-reload") events.emplace_back(e.name, e.payload);
    // Two edits with two events each make four; the pair of the first edit is checked in full.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (std::pair<std::string, json>{"corvane:ai-file-edit", {{"path", file.string()}}}));
    EXPECT_EQ(events[1], (std::pair<std::string, json>{"corvane:apply-edit-reload", json(file.string())}));
}

TEST_F(NotebookKinds, ReadsSummariseAndNeverWrite) {
    auto summary = ask("notebook_read", json::object());
    ASSERT_EQ(summary["ok"], true) << summary;
    EXPECT_EQ(summary["data"]["title"], "Lab");
    EXPECT_EQ(summary["data"]["pages"].size(), 2u);
    EXPECT_EQ(ask("notebook_page_png", {{"page", 1}}), answer_ok({{"page", 1}, {"png", "UE5H"}}));
    // A page without an image and a page that does not exist give different errors, so a caller
    // can tell them apart.
    EXPECT_EQ(ask("notebook_page_png", {{"page", 2}}), answer_err("page 2 has no ink"));
    EXPECT_EQ(ask("notebook_page_png", {{"page", 9}}), answer_err("no page 9"));
    EXPECT_EQ(read_file(file), fixture);
    EXPECT_FALSE(fs::exists(ws / ".corvane"));
    EXPECT_TRUE(app.shell.event_log().empty());
}

TEST_F(NotebookKinds, FailedEditsWriteNothingAndKeepNoBackup) {
    struct Case {
        std::string kind;
        json fields;
        std::string error;
    };
    // Each case fails for a different reason. Item t1 exists, but on page 1, so asking for it on
    // page 2 reports that this page has no objects at all. An unknown id given to
    // notebook_text_set is an error and does not create a new box.
    const Case cases[] = {
        {"notebook_strokes_set", {{"page", 1}, {"strokes", {{{"p", json::array()}}}}}, "a stroke needs at least one point"},
        {"notebook_strokes_set", {{"page", 1}, {"strokes", "lines"}}, "strokes must be a list"},
        {"notebook_strokes_set", {{"page", 7}, {"strokes", json::array()}}, "no page 7"},
        {"notebook_item_remove", {{"page", 1}, {"id", "zz"}}, "no item zz on page 1"},
        {"notebook_item_remove", {{"page", 2}, {"id", "t1"}}, "page 2 has no objects"},
        {"notebook_text_set", {{"page", 1}, {"id", "nope"}, {"text", "x"}}, "no item nope on page 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.kind, c.fields), answer_err(c.error)) << c.kind << " " << c.fields;
    EXPECT_EQ(read_file(file), fixture);
    EXPECT_EQ(backups(), 0u);
    EXPECT_TRUE(app.shell.event_log().empty());

    // The file now ends in the middle of a value. Only the start of the error is compared, since
    // the rest depends on the parser.
    write_file(file, "{\"pages\":");
    auto broken = ask("notebook_text_set", {{"page", 1}, {"text", "x"}});
    EXPECT_EQ(broken["ok"], false);
    EXPECT_TRUE(broken["error"].get<std::string>().starts_with("not a notebook: ")) << broken;
    EXPECT_EQ(read_file(file), "{\"pages\":") << "a damaged notebook is never replaced";
}

TEST_F(NotebookKinds, RemovalAndStrokesAnswerWhatTheyDid) {
    EXPECT_EQ(ask("notebook_item_remove", {{"page", 1}, {"id", "t1"}}), answer_ok({{"page", 1}, {"removed", "t1"}}));
    // Two strokes, the first with two points and the second with one. The answer counts strokes,
    // so it says 2 and not 3.
    json strokes = {{{"p", {{0.1, 0.2}, {0.3, 0.4}}}}, {{"p", {{0.5, 0.5}}}}};
    EXPECT_EQ(ask("notebook_strokes_set", {{"page", 2}, {"strokes", strokes}}), answer_ok({{"page", 2}, {"strokes", 2}}));
    auto saved = json::parse(read_file(file));
    // Removing the last item leaves an empty list; the key itself stays.
    EXPECT_EQ(saved["pages"][0]["items"], json::array());
    EXPECT_EQ(saved["pages"][1]["deskInk"], strokes);
}

TEST_F(NotebookKinds, PathsOutsideTheWorkspaceAreRefusedEvenForReading) {
    TempDir other("notebook-outside");
    write_file(other / "x.htmlnote", fixture);
    // The refusal names the resolved path, so the expected text is built from the canonical one.
    auto refused = answer_err("refused: " + fs::canonical(other / "x.htmlnote").string() +
                              " is outside the current workspace. Open the file in Corvane Pro first or pass a path "
                              "under the workspace root.");
    EXPECT_EQ(app.ask("notebook_read", {{"path", (other / "x.htmlnote").string()}}), refused);
    EXPECT_EQ(app.ask("notebook_page_png", {{"path", (other / "x.htmlnote").string()}, {"page", 1}}), refused);
    EXPECT_EQ(app.ask("notebook_text_set", {{"path", (other / "x.htmlnote").string()}, {"page", 1}, {"text", "x"}}), refused);
    EXPECT_EQ(read_file(other / "x.htmlnote"), fixture);
    // A missing file inside the workspace fails on resolving its path, with another error than a
    // refusal.
    EXPECT_EQ(app.ask("notebook_read", {{"path", (ws / "none.htmlnote").string()}}),
              answer_err("canonicalize " + (ws / "none.htmlnote").string() + ": No such file or directory"));
}

TEST_F(NotebookKinds, ConcurrentWritersOfOneNotebookAllLand) {
    constexpr int threads = 4, rounds = 5;
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i)
                if (ask("notebook_text_set", {{"page", 2}, {"text", "x"}})["ok"] != true) ++failed;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(failed, 0);
    // Page 2 starts without items, so 4 * 5 = 20 boxes must be there. If two writers read the same
    // old version, the later one would erase the other's box and the count would fall short.
    EXPECT_EQ(json::parse(read_file(file))["pages"][1]["items"].size(), std::size_t(threads * rounds));
}

}  // namespace
}  // namespace corvane::agent_edits
