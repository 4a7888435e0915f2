/*
 * Checks the memo kept for each workspace in .corvane/memo.json: how it is read, edited, archived
 * and handed over to a reader. Two counters tell whether the current text has been read, since an
 * edit raises editSeq and consume brings readSeq up to it while copying the text into the history.
 * The tests compare the returned state with the file, often byte for byte, because several rules
 * are about not writing at all. The same functions are then reached through the command table and
 * through the bridge, where a successful request also sends an event.
 */
#include "features/memo/memo.h"

#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::memo {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The exact text of an untouched memo, with its key order and two-space indent, since the tests
// compare strings and not parsed JSON.
constexpr const char* kDefault = R"({
  "current": "",
  "editedAt": 0,
  "readAt": 0,
  "editSeq": 0,
  "readSeq": 0,
  "history": []
})";

// Paths and content are looked up again on each call, so a test sees the file as it is at that
// moment. stored() dereferences the parse result and is meant for files that hold a valid memo.
// root_ is taken from dir_, which has to be declared before it.
class Memo : public ::testing::Test {
protected:
    fs::path file() const { return root_ / ".corvane" / "memo.json"; }
    std::string text() const { return read_file(file()); }
    MemoState stored() const { return *parse_record<MemoState>(text()); }
    TempDir dir_{"corvane-memo"};
    fs::path root_ = dir_.path();
};

TEST_F(Memo, FreshWorkspaceReadsTheDefaultAndCreatesNothing) {
    EXPECT_EQ(dump_record(workspace_memo_get(root_), 2), kDefault);
    EXPECT_FALSE(fs::exists(root_ / ".corvane"));
    // A workspace folder that does not exist also reads as the default; only writing to it is an
    // error, as a later test shows.
    EXPECT_EQ(dump_record(workspace_memo_get(root_ / "not-there"), 2), kDefault);
}

TEST_F(Memo, SetWritesThePrettyFileWithoutAFinalNewline) {
    auto state = workspace_memo_set(root_, "  Check the *tests* first\n");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->current, "  Check the *tests* first\n");  // as written, not trimmed
    EXPECT_EQ(state->edit_seq, 1u);
    EXPECT_GT(state->edited_at, 1'600'000'000'000);
    // The edit time cannot be predicted, so it is taken from the returned state. Doubled braces
    // print as single ones, and the \n in the raw string is the two-character JSON escape, not a
    // line break.
    EXPECT_EQ(text(), fmt::format(R"({{
  "current": "  Check the *tests* first\n",
  "editedAt": {},
  "readAt": 0,
  "editSeq": 1,
  "readSeq": 0,
  "history": []
}})",
                                  state->edited_at));
    EXPECT_FALSE(fs::exists(root_ / ".corvane" / "memo.json.corvane-tmp"));
    // The previous text is not archived by an edit.
    state = workspace_memo_set(root_, "second");
    EXPECT_EQ(state->edit_seq, 2u);
    EXPECT_TRUE(state->history.empty());
    // The returned state and the file must agree, so a caller need not read the memo again after
    // setting it.
    EXPECT_EQ(stored(), *state);
}

TEST_F(Memo, ReadsDamagedOrOldFilesAsTheRulesSayWithoutWriting) {
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t edit_seq, read_seq;
        std::string current;
    };
    // Files without counters get them from their times: 5 after 3 gives an edit count of 1, while
    // equal or missing times give 0. Counters that are present win over the times. A file that
    // cannot be read in full gives the complete default, so even one bad history entry costs the
    // "hi" as well. A history entry needs its text but may lack its time.
    const Case cases[] = {
        {"edited after the last read", R"({"current":"hi","editedAt":5,"readAt":3})", 1, 0, "hi"},
        {"read after the last edit", R"({"current":"hi","editedAt":5,"readAt":5})", 0, 0, "hi"},
        {"counters present", R"({"current":"hi","editedAt":5,"readAt":3,"editSeq":0,"readSeq":2})", 0, 2, "hi"},
        {"unknown keys ignored", R"({"current":"hi","pinned":true,"history":[{"text":"a","by":"me"}]})", 0, 0, "hi"},
        {"history entry without text", R"({"current":"hi","editedAt":9,"history":[{"archivedAt":1}]})", 0, 0, ""},
        {"wrong type", R"({"current":"hi","editSeq":-1})", 0, 0, ""},
        {"not JSON", "{\"current\":", 0, 0, ""},
        {"blank", " \n\t ", 0, 0, ""},
        {"not UTF-8", "{\"current\":\"\xff\"}", 0, 0, ""},
        {"a key given twice", R"({"current":"a","current":"b"})", 0, 0, ""},
    };
    for (const auto& c : cases) {
        write_file(file(), c.bytes);
        MemoState state = load(root_);
        EXPECT_EQ((std::tuple{state.edit_seq, state.read_seq, state.current}),
                  (std::tuple{c.edit_seq, c.read_seq, c.current}))
            << c.what;
        EXPECT_EQ(text(), c.bytes) << c.what << ": a read never writes";
    }
}

TEST_F(Memo, ConsumeArchivesOncePerEdit) {
    EXPECT_EQ(consume(root_), std::nullopt);  // nothing written for no memo
    EXPECT_FALSE(fs::exists(root_ / ".corvane"));

    ASSERT_TRUE(workspace_memo_set(root_, " \n  \n"));
    const std::string blank = text();
    // A memo of nothing but white space counts as no memo: nothing is returned, and the file keeps
    // its bytes although the edit was never read.
    EXPECT_EQ(consume(root_), std::nullopt);
    EXPECT_EQ(text(), blank);

    ASSERT_TRUE(workspace_memo_set(root_, "Use the staging DB"));
    EXPECT_EQ(consume(root_), "Use the staging DB");
    MemoState after = stored();
    // Equal counters mark the memo as read, and the next consume depends on that.
    EXPECT_EQ(after.read_seq, after.edit_seq);
    EXPECT_GT(after.read_at, 0);
    ASSERT_EQ(after.history.size(), 1u);
    EXPECT_EQ(after.history[0].text, "Use the staging DB");
    EXPECT_EQ(after.current, "Use the staging DB");  // stays current after it was read

    const std::string once = text();
    // The text is handed out again, but equal counters mean there is nothing to archive. The byte
    // comparison shows that not even the read time is updated.
    EXPECT_EQ(consume(root_), "Use the staging DB");
    EXPECT_EQ(text(), once);  // a second read adds nothing

    // An old file edited after its last read counts as unread and is archived on the next read.
    write_file(file(), R"({"current":"old memo","editedAt":5,"readAt":3})");
    EXPECT_EQ(consume(root_), "old memo");
    after = stored();
    // Loading the old file gives counters 1 and 0, so the memo counts as unread. Consuming it
    // raises the second to 1, adds one history entry and writes the counters out.
    EXPECT_EQ((std::tuple{after.edit_seq, after.read_seq, after.history.size()}), (std::tuple{1u, 1u, size_t{1}}));
}

TEST_F(Memo, ArchiveKeepsTheNewestHundred) {
    MemoState full;
    full.current = "newest";
    // The history runs from newest to oldest, so h0 is the newest entry and h99 the oldest.
    for (int i = 0; i < 100; ++i) full.history.push_back({fmt::format("h{}", i), i});
    ASSERT_TRUE(save(root_, full));

    auto state = workspace_memo_archive(root_);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->current, "");
    // Putting the current text in front of 100 entries makes 101, so the last one is cut off.
    ASSERT_EQ(state->history.size(), 100u);
    EXPECT_EQ(state->history.front().text, "newest");
    EXPECT_EQ(state->history[1].text, "h0");
    EXPECT_EQ(state->history.back().text, "h98");  // the oldest, h99, dropped
    EXPECT_EQ(stored(), *state);

    // A blank memo adds nothing, and the empty text is still saved.
    ASSERT_TRUE(workspace_memo_set(root_, "   "));
    // The edit counter was 0 in the saved state and the set above made it 1, so the 1 checked
    // below shows that archiving did not touch it.
    state = workspace_memo_archive(root_);
    EXPECT_EQ(state->history.size(), 100u);
    EXPECT_EQ(state->history.front().text, "newest");
    EXPECT_EQ(stored().current, "");
    EXPECT_EQ(stored().edit_seq, 1u);  // counters and times are left alone
}

TEST_F(Memo, FailedWritesSayWhyAndLeaveTheFileAsItWas) {
    write_file(root_ / "plain-file", "x");
    EXPECT_EQ(workspace_memo_set(root_ / "plain-file", "t").error(),
              "workspace_root is not a directory: " + (root_ / "plain-file").string());
    EXPECT_EQ(workspace_memo_archive(root_ / "missing").error(),
              "workspace_root is not a directory: " + (root_ / "missing").string());

    TempDir other("corvane-memo-dot");
    write_file(other / ".corvane", "a file where the folder belongs");
    auto failed = workspace_memo_set(other.path(), "t");
    ASSERT_FALSE(failed);
    // Only the prefix is compared, because the rest of the message is the system's own wording.
    EXPECT_TRUE(failed.error().starts_with("mkdir .corvane: ")) << failed.error();

    ASSERT_TRUE(workspace_memo_set(root_, "kept"));
    const std::string before = text();
    // A folder in the temporary file's place cannot be replaced.
    fs::create_directories(root_ / ".corvane" / "memo.json.corvane-tmp" / "inside");
    // The temporary file is written before memo.json is replaced, so a failure at this step leaves
    // the earlier memo untouched.
    EXPECT_EQ(workspace_memo_set(root_, "lost").error(), "write memo tmp: Is a directory");
    EXPECT_EQ(text(), before);
    fs::remove_all(root_ / ".corvane" / "memo.json.corvane-tmp");

    // A failed rename leaves the temporary file behind.
    TempDir third("corvane-memo-rename");
    // A folder that is not empty stands where memo.json belongs. The temporary file can be
    // written, and the rename is the step that fails.
    fs::create_directories(third / ".corvane" / "memo.json" / "inside");
    EXPECT_EQ(workspace_memo_set(third.path(), "t").error(), "replace memo: Is a directory");
    EXPECT_TRUE(fs::exists(third / ".corvane" / "memo.json.corvane-tmp"));
}

TEST_F(Memo, NeverWritesThroughALinkAtTheTemporaryName) {
    TempDir outside("corvane-memo-outside");
    write_file(outside / "victim", "precious");
    fs::create_directories(root_ / ".corvane");
    // Opening the temporary name for writing in the plain way would follow this link and overwrite
    // the file outside the workspace.
    fs::create_symlink(outside / "victim", root_ / ".corvane" / "memo.json.corvane-tmp");
    ASSERT_TRUE(workspace_memo_set(root_, "memo"));
    EXPECT_EQ(read_file(outside / "victim"), "precious");
    EXPECT_EQ(stored().current, "memo");
}

TEST_F(Memo, OverlappingCyclesNeitherFailNorLoseEdits) {
    // Four threads with 25 edits each should end at an edit count of 100. A lost update would
    // leave the count lower.
    constexpr int kThreads = 4, kEdits = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Consume
        // rewrites the file too, so it must take turns with the edits: writing back an older copy
        // would undo a newer count. The trailing slash checks that both spellings of the root take
        // turns together.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEdits; ++i) {
                if (!workspace_memo_set(root_, fmt::format("memo {} {}", t, i))) ++failures;
                (void)consume(root_.string() + "/");  // another spelling of the same root
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(stored().edit_seq, static_cast<uint64_t>(kThreads * kEdits));
}

// Calls the commands straight from the table, with an empty app handle, since these three work
// without a running application. An unknown name becomes an error result.
struct Commands {
    commands::CommandTable table;
    Commands() { register_commands(table); }
    Result<ordered_json> call(const std::string& name, json args) const {
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", {}});
    }
};

TEST_F(Memo, CommandsAnswerTheStateOrTheError) {
    Commands c;
    const std::map<std::string, commands::Mode> modes = {{"workspace_memo_archive", commands::Mode::sync},
                                                         {"workspace_memo_get", commands::Mode::sync},
                                                         {"workspace_memo_set", commands::Mode::sync}};
    // The whole map is compared, so adding a command or changing its mode fails here until the
    // list is updated.
    EXPECT_EQ(c.table.modes(), modes);
    const std::string root = root_.string();
    EXPECT_EQ(c.call("workspace_memo_set", {{"workspaceRoot", root}}).error(),
              "command workspace_memo_set missing required key text");
    EXPECT_EQ(c.call("workspace_memo_get", {{"workspaceRoot", 3}}).error(),
              "invalid args `workspaceRoot` for command `workspace_memo_get`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(c.call("workspace_memo_get", {{"workspaceRoot", root}})->dump(2), kDefault);
    auto set = c.call("workspace_memo_set", {{"workspaceRoot", root}, {"text", "hello"}});
    ASSERT_TRUE(set) << set.error();
    // The printed answer must equal the printed file state, which covers key order as well as
    // values.
    EXPECT_EQ(set->dump(), dump_record(stored()));
    auto archived = c.call("workspace_memo_archive", {{"workspaceRoot", root}});
    EXPECT_EQ((*archived)["history"][0]["text"], "hello");
    EXPECT_EQ(c.call("workspace_memo_archive", {{"workspaceRoot", root + "/nope"}}).error(),
              "workspace_root is not a directory: " + root + "/nope");
}

// The bridge kind, with a headless app that records the events.
struct BridgeApp {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    bridge::BridgeState state;
    // The handler is registered for the whole process, outside this object. The focused window
    // labelled "main" is the one whose folders the tests set, and the bridge state gets pointers
    // to the shell and the states, which are declared before it and so outlive it.
    BridgeApp() {
        install_bridge_kind();
        EXPECT_TRUE(shell.create_window({.label = "main", .focus = true}));
        state.set_app(AppHandle{&shell, &states});
    }
    // The registration would otherwise outlast this object and still answer requests in later
    // tests.
    ~BridgeApp() { bridge::set_kind_handler(bridge::RequestKind::WorkspaceMemo, nullptr); }
    // Sends the request through the real dispatch and the line format, so the answer is checked in
    // the form that a bridge client receives.
    json ask() {
        return json::parse(
            bridge::to_json_line(bridge::dispatch(bridge::BridgeRequest(bridge::RequestKind::WorkspaceMemo), state)));
    }
    // Picks the consumed events out of the log in order and checks along the way that each was
    // sent to all windows.
    std::vector<json> consumed() const {
        std::vector<json> out;
        for (const auto& event : shell.event_log())
            if (event.name == "corvane:memo-consumed") {
                EXPECT_EQ(event.target, shell::kAllWindows);
                out.push_back(event.payload);
            }
        return out;
    }
};

TEST_F(Memo, BridgeKindHandsTheMemoOfTheTargetWindowsWorkspace) {
    BridgeApp app;
    EXPECT_EQ(app.ask(), json({{"ok", false}, {"error", "no active workspace (open a workspace in Corvane Pro first)"}}));
    EXPECT_TRUE(app.consumed().empty());

    // The launch directory stands in until the window has a workspace.
    TempDir launch("corvane-memo-launch");
    app.state.launch_cwd.set("main", launch.path().string());
    // An empty memo is still a successful answer, with an empty string, and reading it creates no
    // folder.
    EXPECT_EQ(app.ask(), json({{"ok", true}, {"data", {{"memo", ""}, {"workspace_root", launch.path().string()}}}}));
    EXPECT_FALSE(fs::exists(launch / ".corvane"));

    // The launch directory is still set, so the answers below show that the window's own workspace
    // takes precedence.
    app.state.workspace_root.set("main", root_.string());
    ASSERT_TRUE(workspace_memo_set(root_, "Ship it \"today\""));
    const json expected = {{"ok", true}, {"data", {{"memo", "Ship it \"today\""}, {"workspace_root", root_.string()}}}};
    EXPECT_EQ(app.ask(), expected);
    // The first request archives the memo. The second gives the same answer without a second
    // history entry.
    EXPECT_EQ(stored().history.size(), 1u);
    EXPECT_EQ(app.ask(), expected);
    EXPECT_EQ(stored().history.size(), 1u);
    EXPECT_EQ(stored().read_seq, stored().edit_seq);
    // Each of the three successful requests sends one event with its workspace, including the one
    // for the empty memo and the repeated read. The refused first request sends none.
    EXPECT_EQ(app.consumed(), (std::vector<json>{launch.path().string(), root_.string(), root_.string()}));
}

}  // namespace
}  // namespace corvane::memo
