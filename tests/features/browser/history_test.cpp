/*
 * Tests the visit history, a JSON file kept oldest first and capped at 1000 entries. A visit is
 * added at the end, or updates the last entry when the address is the same, and
 * history_newest_first gives the reverse order for display. The tests write through
 * record_history, retitle_history or store_history and then check the loaded list or the raw file.
 * Calls with nothing to record must leave the file alone, and an unreadable file is kept aside
 * before a new one is written.
 */
#include "features/browser/browser_data.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

using testing::read_file;
using testing::write_file;

struct HistoryFile : ::testing::Test {
    testing::TempHome home{"corvane-history"};
    // With the variable unset, the file lands under .local/share in the temporary home, which is
    // the path below.
    testing::ScopedEnv env{"XDG_DATA_HOME", std::nullopt};
    fs::path file = home.path() / ".local/share/com.velmora.corvane-pro/browser-data/history.json";

    static std::vector<std::string> urls(const std::vector<HistoryEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(entry.url);
        return out;
    }
};

TEST_F(HistoryFile, AReloadUpdatesTheNewestEntryAndALaterReturnAddsOne) {
    record_history("https://a.test/", "A");
    auto first = load_history();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(read_file(file), "[\n  {\n    \"url\": \"https://a.test/\",\n    \"title\": \"A\",\n    \"visited\": " +
                                   std::to_string(first[0].visited) + "\n  }\n]");

    record_history("https://a.test/", "");  // same address: updated in place, the title kept
    auto reloaded = load_history();
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0].title, "A");
    // Two visits can fall on the same clock value, so the time may stay equal but must not go
    // back.
    EXPECT_GE(reloaded[0].visited, first[0].visited);
    record_history("https://a.test/", "A, retitled");
    EXPECT_EQ(load_history()[0].title, "A, retitled");

    record_history("https://b.test/", "");
    // The address is in the list already, but no longer at the end, so this counts as a new visit
    // and the list grows to three.
    record_history("https://a.test/", "A again");
    auto history = load_history();
    EXPECT_EQ(urls(history), (std::vector<std::string>{"https://a.test/", "https://b.test/", "https://a.test/"}));
    // An empty title on a new entry is replaced by the address, whereas on a repeated visit it
    // keeps the title already there.
    EXPECT_EQ(history[1].title, "https://b.test/");
    EXPECT_EQ(history[2].title, "A again");
}

TEST_F(HistoryFile, ATitleThatArrivesLaterRetitlesOnlyTheNewestEntryOfThatAddress) {
    record_history("https://a.test/", "");
    record_history("https://b.test/", "");
    std::string before = read_file(file);
    struct Case {
        std::string url, title;
    };
    // Not the newest address, or an empty title: nothing is written.
    for (const auto& c : {Case{"https://a.test/", "A"}, Case{"https://b.test/", ""}, Case{"https://c.test/", "C"}}) {
        retitle_history(c.url, c.title);
        EXPECT_EQ(read_file(file), before) << c.url << " " << c.title;
    }
    retitle_history("https://b.test/", "B");
    auto history = load_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].title, "https://a.test/");
    EXPECT_EQ(history[1].title, "B");
}

TEST_F(HistoryFile, BlankAndEmptyAddressesLeaveTheFileUntouched) {
    record_history("", "nothing");
    record_history("about:blank", "nothing");
    EXPECT_FALSE(fs::exists(file));
    record_history("https://a.test/", "A");
    std::string before = read_file(file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Comparing the inode as well as the text catches a file replaced by one with the same bytes.
    for (const char* url : {"", "about:blank"}) record_history(url, "x");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, info.st_ino) << "the file was written again";
    EXPECT_EQ(read_file(file), before);
    record_history("about:blank#x", "");  // only the exact text is left out
    EXPECT_EQ(load_history().size(), 2u);
}

TEST_F(HistoryFile, TheThousandAndFirstVisitDropsTheOldest) {
    std::vector<HistoryEntry> full;
    // The entries share one time, so only their position tells which is the oldest. The addresses
    // differ, so the next visit is added rather than merged.
    for (int i = 0; i < 1000; ++i) full.push_back({"https://v.test/" + std::to_string(i), "t", 100});
    store_history(full);
    ASSERT_EQ(load_history().size(), 1000u);
    record_history("https://v.test/new", "");
    auto history = load_history();
    ASSERT_EQ(history.size(), 1000u);
    // Entry 0 has made room for the new one, which leaves 1 as the oldest.
    EXPECT_EQ(history.front().url, "https://v.test/1");
    EXPECT_EQ(history.back().url, "https://v.test/new");

    // A file that somehow holds more is cut back to the newest thousand by the next visit.
    full.push_back({"https://v.test/1000", "t", 100});
    full.push_back({"https://v.test/1001", "t", 100});
    store_history(full);
    record_history("https://v.test/newer", "");
    history = load_history();
    ASSERT_EQ(history.size(), 1000u);
    // The list held 0 to 1001, which is 1002 entries, and the visit makes 1003. The three oldest,
    // 0, 1 and 2, have to go.
    EXPECT_EQ(history.front().url, "https://v.test/3");
}

TEST_F(HistoryFile, ListingIsNewestFirstAndLimitZeroMeansAll) {
    for (const char* url : {"https://1.test/", "https://2.test/", "https://3.test/"}) record_history(url, "");
    struct Case {
        std::uint64_t limit;
        std::vector<std::string> urls;
    };
    // A limit above the number of entries, such as 5 for 3, gives what there is. A smaller one
    // cuts off the older end: 2 leaves the third and second address.
    const Case cases[] = {
        {0, {"https://3.test/", "https://2.test/", "https://1.test/"}},
        {5, {"https://3.test/", "https://2.test/", "https://1.test/"}},
        {3, {"https://3.test/", "https://2.test/", "https://1.test/"}},
        {2, {"https://3.test/", "https://2.test/"}},
        {1, {"https://3.test/"}},
    };
    for (const auto& c : cases) EXPECT_EQ(urls(history_newest_first(c.limit)), c.urls) << c.limit;
    store_history({});
    // Storing an empty list writes an empty array and doesn't delete the file.
    EXPECT_EQ(read_file(file), "[]");
    EXPECT_TRUE(history_newest_first(0).empty());
}

TEST_F(HistoryFile, AHistoryThatDoesNotReadWholeIsKeptAsideWhenTheNextVisitIsRecorded) {
    // This is valid JSON, but the time is a string, and that alone makes the whole file
    // unreadable.
    write_file(file, R"([{"url":"https://old.test/","title":"Old","visited":"yesterday"}])");
    EXPECT_TRUE(load_history().empty());
    record_history("https://new.test/", "New");
    EXPECT_EQ(urls(load_history()), std::vector<std::string>{"https://new.test/"});
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().starts_with("history.json.bad-")) {
            ++aside;
            // The copy kept aside must hold the old bytes exactly, so the visits in it could still
            // be recovered by hand.
            EXPECT_EQ(read_file(entry.path()), R"([{"url":"https://old.test/","title":"Old","visited":"yesterday"}])");
        }
    EXPECT_EQ(aside, 1u);
}

TEST_F(HistoryFile, VisitsFromManyThreadsAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The addresses differ, so no visit can merge with another, and 4 times 30 stays well
            // below the cap. A total under 120 would therefore mean that one thread's write had
            // undone another's.
            for (int i = 0; i < 30; ++i) record_history("https://t" + std::to_string(t) + ".test/" + std::to_string(i), "");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(load_history().size(), 120u);
}

}  // namespace
}  // namespace corvane::browser
