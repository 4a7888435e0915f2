#include "features/recordings/action_items.h"

#include "tests/features/recordings/fixture.h"

#include "features/stt/sidecars.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;

struct Item {
    std::string text;
    bool done;
    std::uint64_t line;
    bool operator==(const Item&) const = default;
};
std::vector<Item> items_of(std::string_view text) {
    std::vector<Item> out;
    for (const auto& item : parse_action_items(text)) out.push_back({item.text, item.done, item.line});
    return out;
}

TEST(ActionItems, SectionsAndCheckboxes) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::vector<Item> items;
    };
    const Case cases[] = {
        {"basic", "# Meeting\n## Action items\n- [ ] Send the deck\n- [x] Book the room\n## Notes\n- [ ] not this\n",
         {{"Send the deck", false, 2}, {"Book the room", true, 3}}},
        {"marks", "## 액션 아이템\n   - [X]   Capital   \n- [done] word\n- [ ]\n- [ ]   \n* [ ] star\n- [ ]no space\n",
         {{"Capital", true, 1}, {"word", false, 2}, {"no space", false, 6}}},
        {"level three", "### Action items\n- [ ] no\n", {}},
        {"to-do list", "## To-do list\n- [ ] no\n", {}},
        {"TODO list", "## TODO list\n- [ ] yes\n", {{"yes", false, 1}}},
        {"할 일", "## 오늘 할 일\n- [ ] 보고서\n", {{"보고서", false, 1}}},
        {"blank and text keep it open", "## Actions\n\nsome text\n- plain\n- [ ] kept\n", {{"kept", false, 4}}},
        {"any # closes", "## Actions\n- [ ] a\n#\n- [ ] b\n## Actions\n- [ ] c\n##Actions\n- [ ] d\n",
         {{"a", false, 1}, {"c", false, 5}}},
        {"crlf", "## Action\r\n- [x] one\r\n- [ ] two", {{"one", true, 1}, {"two", false, 2}}},
        {"outside", "- [ ] loose\n## Decisions\n- [ ] no\n", {}},
        {"no close", "## Action\n- [ x\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(items_of(c.text), c.items) << c.name;
}

TEST(ActionItems, LinesSplitTheSameWayForReadingAndWriting) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(summary_lines("a\r\nb\n"), (V{"a", "b"}));
    EXPECT_EQ(summary_lines("a\n\nb"), (V{"a", "", "b"}));
    EXPECT_EQ(summary_lines(""), V{});
    EXPECT_EQ(summary_lines("a\r"), V{"a\r"});
}

TEST(ActionItems, RecordingLabels) {
    EXPECT_EQ(recording_label_for(std::string("report.pdf"), "report"), "report.pdf");
    EXPECT_EQ(recording_label_for(std::nullopt, "talk"), "talk");
    EXPECT_EQ(recording_label_for(std::nullopt, "Memo"), "Recording");
    EXPECT_EQ(recording_label_for(std::nullopt, "MEMO"), "Recording");
    EXPECT_EQ(recording_label_for(std::nullopt, ""), "Recording");
}

TEST(ActionItems, GatheredOpenFirstNewerFirst) {
    corvane::testing::TempDir ws("rec-actions");
    put(ws / "plan.md");
    const auto voice = ws / ".corvane-voice";
    memo(voice / "2025-03-01_09-00_plan.m4a");
    put(voice / "2025-03-01_09-00_plan.summary.md", "## Action items\n- [x] old done\n- [ ] old open\n");
    memo(voice / "2025-03-02_09-00_Memo.m4a");
    put(voice / "2025-03-02_09-00_Memo.summary.md", "## Action items\n- [ ] new open\n- [x] new done\n- [ ] new open 2\n");
    memo(voice / "2025-03-03_09-00_nosummary.m4a");
    memo(voice / "2025-03-04_09-00_bad.m4a");
    put(voice / "2025-03-04_09-00_bad.summary.md", "\xff## Action items\n- [ ] x\n");

    auto items = recordings_action_items(ws.path().string());
    ASSERT_TRUE(items) << items.error();
    std::vector<std::string> got;
    for (const auto& item : *items) got.push_back(item.text + "|" + item.recording_label);
    EXPECT_EQ(got, (std::vector<std::string>{"new open|Recording", "new open 2|Recording", "old open|plan.md",
                                             "new done|Recording", "old done|plan.md"}));
    EXPECT_EQ((*items)[0].summary_path, (voice / "2025-03-02_09-00_Memo.summary.md").string());
    EXPECT_EQ((*items)[0].line, 1u);
    EXPECT_GT((*items)[0].date_ms, (*items)[2].date_ms);
    EXPECT_TRUE(fs::exists(ws / ".corvane/recordings.index.json"));
}

TEST(ActionItems, TickingRewritesTheLine) {
    corvane::testing::TempDir ws("rec-tick");
    const auto summary = ws / "a.summary.md";
    put(summary, "## Action items\r\n- [ ] one\r\n  - [ ] two\r\nplain");
    ASSERT_TRUE(action_item_set_done(summary.string(), 2, true));
    EXPECT_EQ(*read_file_bytes(summary), "## Action items\n- [ ] one\n  - [x] two\nplain\n");
    ASSERT_TRUE(action_item_set_done(summary.string(), 2, false));
    EXPECT_EQ(*read_file_bytes(summary), "## Action items\n- [ ] one\n  - [ ] two\nplain\n");
    ASSERT_TRUE(action_item_set_done(summary.string(), 3, true));  // no checkbox: unchanged
    EXPECT_EQ(*read_file_bytes(summary), "## Action items\n- [ ] one\n  - [ ] two\nplain\n");
    put(summary, "- [done] x\n");
    ASSERT_TRUE(action_item_set_done(summary.string(), 0, true));
    EXPECT_EQ(*read_file_bytes(summary), "- [x] x\n");

    auto out_of_range = action_item_set_done(summary.string(), 1, true);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error(), "line out of range");
    put(ws / "b.md", "- [ ] x\n");
    auto not_summary = action_item_set_done((ws / "b.md").string(), 0, true);
    ASSERT_FALSE(not_summary);
    EXPECT_EQ(not_summary.error(), "action_item_set_done: not a summary file");
    EXPECT_EQ(*read_file_bytes(ws / "b.md"), "- [ ] x\n");
    auto missing = action_item_set_done((ws / "c.summary.md").string(), 0, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("read: ", 0), 0u) << missing.error();
    for (const auto& entry : fs::directory_iterator(ws.path()))
        EXPECT_EQ(entry.path().extension(), ".md") << entry.path();  // no temporary file left
}

TEST(ActionItems, TicksAtOnceKeepEveryLine) {
    // Each thread ticks its own lines of one summary, over and over. Without one lock around the
    // read, the change and the rename, a tick writes back a file read before another's rename
    // and that line's tick is lost.
    corvane::testing::TempDir ws("rec-ticks");
    const auto summary = ws / "m.summary.md";
    constexpr int kThreads = 6, kLinesEach = 5;
    std::string text = "## Action items\n";
    for (int i = 0; i < kThreads * kLinesEach; ++i) text += "- [ ] item " + std::to_string(i) + "\n";
    put(summary, text);
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < 3; ++round)
                for (int k = 0; k < kLinesEach; ++k) {
                    const std::uint64_t line = 1 + t * kLinesEach + k;
                    // Through spellings of the same path that differ, as callers do.
                    const auto path = round == 1 ? (ws / "." / "m.summary.md").string() : summary.string();
                    if (!action_item_set_done(path, line, round != 1)) failures.fetch_add(1);
                }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::string expected = "## Action items\n";
    for (int i = 0; i < kThreads * kLinesEach; ++i) expected += "- [x] item " + std::to_string(i) + "\n";
    EXPECT_EQ(*read_file_bytes(summary), expected);
}

TEST(ActionItems, ATickWaitsForASummaryRewriteInProgress) {
    // The summariser holds the file's lock while it replaces the summary; a tick asked for
    // meanwhile reads the new summary, never the old one.
    corvane::testing::TempDir ws("rec-tick-lock");
    const auto summary = ws / "m.summary.md";
    put(summary, "## Action items\n- [ ] old first\n- [ ] old second\n");
    std::atomic<bool> ticked{false};
    std::thread tick;
    {
        auto lock = meeting_minutes::lock_summary_file(ws / "sub/../m.summary.md");
        tick = std::thread([&] {
            EXPECT_TRUE(action_item_set_done(summary.string(), 2, true));
            ticked = true;
        });
        // Give the tick every chance to read the old file if it did not wait for the lock.
        for (int i = 0; i < 50 && !ticked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(ticked.load());
        ASSERT_TRUE(write_file_atomic(summary, "## Action items\n- [ ] new first\n- [ ] new second\n"));
    }
    tick.join();
    EXPECT_EQ(*read_file_bytes(summary), "## Action items\n- [ ] new first\n- [x] new second\n");
}

TEST(ActionItems, OneLockPerSummaryFileHoweverSpelled) {
    corvane::testing::TempDir ws("rec-lock-key");
    fs::create_directories(ws / "real");
    fs::create_directory_symlink(ws / "real", ws / "linked");
    std::mutex* first = nullptr;
    {
        auto lock = meeting_minutes::lock_summary_file(ws / "real/a.summary.md");
        first = lock.mutex();
    }
    for (const auto& same : {ws / "real/./a.summary.md", ws / "linked/a.summary.md", ws / "real//a.summary.md"}) {
        auto lock = meeting_minutes::lock_summary_file(same);
        EXPECT_EQ(lock.mutex(), first) << same;
    }
    auto other = meeting_minutes::lock_summary_file(ws / "real/b.summary.md");
    EXPECT_NE(other.mutex(), first);
    EXPECT_TRUE(other.owns_lock());
}

}  // namespace
}  // namespace corvane::recordings
