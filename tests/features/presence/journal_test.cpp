/*
 * Exercises the append-only write journal under the home directory and the numbered in-memory pad
 * handoff. Journal tests redirect or remove the home directory, call the synchronous append and
 * then read the files back, covering trimming, rotation, links and parallel writers. The handoff
 * keeps its state for the whole process, so its test resets it before the first call and again at
 * the end.
 */
#include "features/presence/presence.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <set>

namespace corvane::presence {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempHome;
using corvane::testing::read_file;
using corvane::testing::write_file;

TEST(WriteJournal, EachLineEndsInExactlyOneNewline) {
    TempHome home;
    const auto journal = home / ".corvane" / "write-journal.jsonl";
    // Trailing whitespace is trimmed before one newline is added, including the Unicode
    // ideographic space and line separator of the last case. Leading blanks stay, as the fourth
    // line shows.
    for (const char* line : {"{\"a\":1}", "{\"b\":2}\n", "{\"c\":3}\r\n", "  {\"d\":4} \t\n\n", "{\"e\":5}\u3000\u2028"})
        ASSERT_TRUE(write_journal_append_sync(line));
    EXPECT_EQ(read_file(journal), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n  {\"d\":4}\n{\"e\":5}\n");
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the user's file paths";
}

TEST(WriteJournal, RotatesOnlyAboveTheBound) {
    TempHome home;
    const auto folder = home / ".corvane";
    std::filesystem::create_directories(folder);
    const auto journal = folder / "write-journal.jsonl";
    const auto previous = folder / "write-journal.1.jsonl";

    // The size is checked before the append, so a journal exactly at the bound is still extended
    // and ends 5 bytes above it, for "next" and its newline.
    write_file(journal, std::string(kJournalBound, 'x'));
    ASSERT_TRUE(write_journal_append_sync("next"));
    EXPECT_EQ(std::filesystem::file_size(journal), kJournalBound + 5);
    EXPECT_FALSE(std::filesystem::exists(previous));

    write_file(previous, "older");
    // One byte over the bound moves the whole journal to the previous name, and the new line
    // starts a fresh file. Only one older generation is kept.
    write_file(journal, std::string(kJournalBound + 1, 'y'));
    ASSERT_TRUE(write_journal_append_sync("fresh"));
    EXPECT_EQ(read_file(journal), "fresh\n");
    EXPECT_EQ(std::filesystem::file_size(previous), kJournalBound + 1) << "the older previous journal is replaced";
}

TEST(WriteJournal, RefusesALinkInItsPlace) {
    TempHome home;
    std::filesystem::create_directories(home / ".corvane");
    // The target exists and is writable, so an append that followed the link would succeed and
    // leave its text there. The refusal must come from opening the file.
    write_file(home / "elsewhere", "");
    std::filesystem::create_symlink(home / "elsewhere", home / ".corvane" / "write-journal.jsonl");
    auto appended = write_journal_append_sync("line");
    ASSERT_FALSE(appended);
    EXPECT_TRUE(appended.error().starts_with("open: ")) << appended.error();
    EXPECT_EQ(read_file(home / "elsewhere"), "");
}

TEST(WriteJournal, ConcurrentLinesNeverMix) {
    TempHome home;
    std::vector<std::future<Result<void>>> runs;
    const std::string body(2000, 'z');
    // i % 10 keeps the prefix to one digit, so 12 writes "2" and substr(1) below yields the body
    // for each line. Interleaved or torn writes would change the line count or a body.
    for (int i = 0; i < 24; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] { return write_journal_append_sync(std::to_string(i % 10) + body); }));
    for (auto& run : runs) ASSERT_TRUE(run.get());
    auto lines = corvane::testing::lines_of(read_file(home / ".corvane" / "write-journal.jsonl"));
    ASSERT_EQ(lines.size(), 24u);
    for (const auto& line : lines) EXPECT_EQ(line.substr(1), body);
}

TEST(WriteJournal, WithoutAHomeNothingIsWritten) {
    ScopedEnv env;
    // Both variables are removed because either could supply a home directory.
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    auto appended = write_journal_append_sync("x");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "no home dir");
}

TEST(PadHandoff, NumbersFromOneAndAnswersTheLatest) {
    pad_handoff::reset_for_tests();
    // Sequence number 0 means that nothing has been handed over yet; the first handoff gets 1.
    EXPECT_EQ(write_record(pad_handoff::pad_handoff_get()).dump(), R"({"png":"","source":"","at":0,"seq":0})");
    EXPECT_EQ(pad_handoff::seq(), 0u);
    EXPECT_EQ(pad_handoff::pad_handoff_set("AAA", std::string("Tab 1")), 1u);
    EXPECT_EQ(pad_handoff::pad_handoff_set("BBB", std::nullopt), 2u);
    EXPECT_EQ(pad_handoff::pad_handoff_set("CCC", std::string("Tab 3")), 3u);
    auto latest = pad_handoff::pad_handoff_get();
    EXPECT_EQ(latest.png, "CCC");
    EXPECT_EQ(latest.source, "Tab 3");
    EXPECT_EQ(latest.seq, 3u);
    EXPECT_GT(latest.at, 0);
    EXPECT_EQ(pad_handoff::seq(), 3u);

    std::vector<std::future<uint64_t>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [] { return pad_handoff::pad_handoff_set("x", std::nullopt); }));
    // A set drops duplicates, so eight entries prove eight distinct numbers. They continue after
    // the earlier three, ending at 3 + 8 = 11, and a missing source reads back as an empty string.
    std::set<uint64_t> numbers;
    for (auto& run : runs) numbers.insert(run.get());
    EXPECT_EQ(numbers.size(), 8u) << "concurrent handoffs never share a number";
    EXPECT_EQ(pad_handoff::seq(), 11u);
    EXPECT_EQ(pad_handoff::pad_handoff_get().source, "");
    pad_handoff::reset_for_tests();
}

}  // namespace
}  // namespace corvane::presence
