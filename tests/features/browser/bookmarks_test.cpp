/*
 * Tests the stored bookmark list, the home page setting, the HTML export and the import from
 * Chrome-style profiles, both through direct functions and through the panel's commands. The
 * fixture points the data and config folders into a temporary home, so its tests start without a
 * bookmark file and can compare exact bytes on disk. Changes go in through an add, a whole-list
 * store or a command, and are read back with load_bookmarks or read_file. Three rules recur: a
 * call that changes nothing writes nothing, an unreadable file is kept aside before a write, and
 * adding skips an address already listed.
 */
#include "features/browser/bookmark_io.h"
#include "features/browser/browser_data.h"
#include "features/browser/library.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

using testing::read_file;
using testing::write_file;

// A home folder with the app's data under $XDG_DATA_HOME and no browser profiles.
struct BookmarkFiles : ::testing::Test {
    // Has to stay the first member: the paths below are built from it, and members are initialised
    // in the order of their declaration.
    testing::TempHome home{"corvane-bookmarks"};
    testing::ScopedEnv env;
    fs::path data = home.path() / "data";
    fs::path folder = data / "com.velmora.corvane-pro" / "browser-data";
    fs::path bookmarks = folder / "bookmarks.json";
    fs::path config = home.path() / "config";

    // Both variables are set before the test body runs. The first decides where bookmarks are
    // stored, the second where the import looks for browser profiles, so neither touches the real
    // user's folders.
    void SetUp() override {
        env.set("XDG_DATA_HOME", data.string());
        env.set("XDG_CONFIG_HOME", config.string());
    }

    // Gives 0 when the file can't be read by stat, so two missing files would compare as equal.
    // Callers therefore take the number only once the file exists. A writer that replaces the file
    // changes its inode even when the bytes come out the same, which a comparison of the text
    // can't show.
    static ino_t inode(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    // A command of the panel called as the front-end calls it.
    static Result<ordered_json> call(const std::string& name, json args) {
        // Built on the first call and shared by later ones, as registering the commands is needed
        // only once per process.
        static commands::CommandTable table = [] {
            commands::CommandTable t;
            register_library_commands(t);
            return t;
        }();
        const auto* command = table.find(name);
        // An unknown name comes back as a failed result rather than a crash, so a test that
        // expects success stops with the name in hand.
        if (!command) return fail("no command {}", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", {}});
    }
};

// An absolute XDG_DATA_HOME is used as it is; a relative, empty or unset one gives way to
// .local/share under the home folder.
TEST(BrowserDataFolder, XdgDataHomeWhenAbsoluteElseTheHomeFolder) {
    testing::TempHome home{"corvane-data-dir"};
    testing::ScopedEnv env;
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const Case cases[] = {
        {(home.path() / "x").string(), home.path() / "x" / "com.velmora.corvane-pro" / "browser-data"},
        {std::string("relative/data"), home.path() / ".local/share/com.velmora.corvane-pro/browser-data"},
        {std::string(), home.path() / ".local/share/com.velmora.corvane-pro/browser-data"},
        {std::nullopt, home.path() / ".local/share/com.velmora.corvane-pro/browser-data"},
    };
    for (const auto& c : cases) {
        env.set("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(data_dir(), c.expected) << c.xdg.value_or("(unset)");
        // Asking for the path also creates the folder, since nothing in the test makes it
        // beforehand.
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
    // With these three gone there is nothing left to build a path from, so data_dir has no value
    // and the bookmark calls must cope with that.
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    EXPECT_FALSE(data_dir());
    bookmark_add("https://a.test/", "");  // no folder: nothing happens, nothing fails
    EXPECT_TRUE(load_bookmarks().empty());
}

// The second add must not change the title: the address stored in place of the empty first title
// stays, and "Another title" is dropped. The empty address is ignored too, which leaves one entry
// out of three calls.
TEST_F(BookmarkFiles, AddingTwiceKeepsOneWithTheAddressAsTitleAndAFolderOfNull) {
    bookmark_add("https://a.test/", "");
    bookmark_add("https://a.test/", "Another title");
    bookmark_add("", "empty address");
    auto list = load_bookmarks();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "https://a.test/");
    EXPECT_FALSE(list[0].folder);
    // The time comes from the clock, so only a lower bound can be checked here; the exact text
    // below is put together from the value read back.
    EXPECT_GT(list[0].added, 1'700'000'000u);
    EXPECT_EQ(read_file(bookmarks), "[\n  {\n    \"url\": \"https://a.test/\",\n    \"title\": \"https://a.test/\",\n    \"added\": " +
                                        std::to_string(list[0].added) + ",\n    \"folder\": null\n  }\n]");
    // Removing the last entry leaves an empty array in the file, not a missing file.
    bookmark_remove("https://a.test/");
    EXPECT_EQ(read_file(bookmarks), "[]");
}

TEST_F(BookmarkFiles, FolderIsTrimmedClearedByBlankAndAnUnknownAddressWritesNothing) {
    bookmark_add("https://a.test/", "A");
    bookmark_add("https://b.test/", "B");
    struct Case {
        std::optional<std::string> folder;
        std::optional<std::string> stored;
    };
    // The order matters, as the rows run against the same stored entry. The no-break space counts
    // as blank and clears "Work" from the row before; the null clears "Reading list", whose inner
    // space is kept.
    const Case cases[] = {
        {std::string("  Work\t"), std::string("Work")},
        {std::string(" \u00A0 "), std::nullopt},
        {std::string("Reading list"), std::string("Reading list")},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        bookmark_set_folder("https://b.test/", c.folder);
        auto list = load_bookmarks();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].folder, c.stored) << c.folder.value_or("(null)");
        // The neighbour at index 0 must stay without a folder while the entry at index 1 changes.
        EXPECT_FALSE(list[0].folder);
    }
    auto before = read_file(bookmarks);
    auto node = inode(bookmarks);
    // Neither call finds its address, so both the inode and the text have to be the same
    // afterwards.
    bookmark_set_folder("https://c.test/", std::string("Work"));
    bookmark_remove("https://c.test/");
    EXPECT_EQ(inode(bookmarks), node) << "the file was written again";
    EXPECT_EQ(read_file(bookmarks), before);
}

// One bad part spoils the whole file: the first text has a complete entry before the break, yet
// that entry isn't listed. The others fail through a repeated key, a missing "added", and an
// object where an array belongs.
TEST_F(BookmarkFiles, AFileThatDoesNotReadWholeListsNothingAndIsKeptAsideBeforeTheNextWrite) {
    const std::string broken = R"([{"url":"https://kept.test/","title":"Kept","added":1,"folder":null},)";
    const std::string cases[] = {
        broken,
        R"([{"url":"https://a.test/","title":"A","added":1,"added":2}])",
        R"([{"url":"https://a.test/","title":"A"}])",
        R"({"url":"https://a.test/"})",
    };
    for (const auto& content : cases) {
        // Starts each case in an empty folder; otherwise the copies kept aside by earlier cases
        // would add to the count of one expected below.
        fs::remove_all(folder);
        write_file(bookmarks, content);
        EXPECT_TRUE(load_bookmarks().empty()) << content;
        bookmark_remove("https://nothing.test/");  // no change, so no write: the file stays
        EXPECT_EQ(read_file(bookmarks), content);
        // This is the first real change, so it is here that the bad file is moved out of the way.
        // The new list holds only the new address, and the old bytes survive unchanged under the
        // other name.
        bookmark_add("https://new.test/", "New");
        auto list = load_bookmarks();
        ASSERT_EQ(list.size(), 1u) << content;
        EXPECT_EQ(list[0].url, "https://new.test/");
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("bookmarks.json.bad-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u) << content;
        EXPECT_EQ(read_file(aside[0]), content);
    }
}

TEST_F(BookmarkFiles, ReplacingTheWholeListKeepsABadFileAsideToo) {
    write_file(bookmarks, "[1");
    // Storing a whole list doesn't merge or drop repeats: the same address given twice stays
    // twice, unlike with bookmark_add. The unreadable "[1" is still kept aside first.
    store_bookmarks({{"https://a.test/", "A", 5, std::string("F")}, {"https://a.test/", "dup", 6, std::nullopt}});
    EXPECT_EQ(load_bookmarks().size(), 2u);
    std::size_t aside = 0;
    // The comparison yields a bool, which adds 1 for a matching name and 0 for the rest, such as
    // bookmarks.json itself.
    for (const auto& entry : fs::directory_iterator(folder)) aside += entry.path().filename().string().starts_with("bookmarks.json.bad-");
    EXPECT_EQ(aside, 1u);
}

// Four threads add 40 different addresses each, so 160 must remain. If two adds could read the
// same list and then both write it, the later write would wipe out the other's entry and the total
// would fall short.
TEST_F(BookmarkFiles, ConcurrentWritersLoseNoChange) {
    constexpr int per_thread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                bookmark_add("https://t" + std::to_string(t) + ".test/" + std::to_string(i), "");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(load_bookmarks().size(), 4u * per_thread);
}

// The built-in page is the answer when there is no settings file, when the stored text is empty,
// and when "home" is null. The extra key "other" doesn't matter.
TEST_F(BookmarkFiles, HomePageFallsBackToTheBuiltInOne) {
    EXPECT_EQ(home_page(), default_home_page);
    set_home_page("https://start.test/");
    EXPECT_EQ(home_page(), "https://start.test/");
    EXPECT_EQ(read_file(folder / "settings.json"), "{\n  \"home\": \"https://start.test/\"\n}");
    set_home_page("");
    EXPECT_EQ(home_page(), default_home_page);
    write_file(folder / "settings.json", R"({"home":null,"other":1})");
    EXPECT_EQ(home_page(), default_home_page);
}

TEST_F(BookmarkFiles, CommandsRefuseArgumentsOfTheWrongShapeBeforeTheyRun) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // The message names the command, the argument at fault and what was expected there. An absent
    // key has its own wording: "title" must be present in the call, though bookmark_add itself
    // accepts an empty one.
    const Case cases[] = {
        {"browser_bookmarks_save", json{{"items", json::array({json{{"url", "u"}, {"title", "t"}}})}},
         "invalid args `items` for command `browser_bookmarks_save`: missing field `added`"},
        {"browser_bookmarks_save", json{{"items", json::array({"u"})}},
         "invalid args `items` for command `browser_bookmarks_save`: invalid type: string \"u\", expected struct Bookmark"},
        {"browser_history_list", json{{"limit", -1}},
         "invalid args `limit` for command `browser_history_list`: invalid value: integer `-1`, expected u64"},
        {"browser_bookmark_add", json{{"url", "u"}}, "command browser_bookmark_add missing required key title"},
        {"browser_trace_forget", json{{"wsKey", ""}, {"start", 1}, {"end", "2"}},
         "invalid args `end` for command `browser_trace_forget`: invalid type: string \"2\", expected i64"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer) << c.command;
        EXPECT_EQ(answer.error(), c.error);
    }
    // Two of the rows would have saved or added a bookmark with better arguments; the missing file
    // shows that no such change got through.
    EXPECT_FALSE(fs::exists(bookmarks));
}

TEST_F(BookmarkFiles, CommandsAnswerAsThePanelExpects) {
    ASSERT_TRUE(call("browser_bookmark_add", json{{"url", "https://a.test/"}, {"title", "A"}}));
    ASSERT_TRUE(call("browser_bookmark_set_folder", json{{"url", "https://a.test/"}, {"folder", "Work"}}));
    auto list = call("browser_bookmarks_list", json::object());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["folder"], "Work");
    // Checks only the start of the text, because the time that follows "added" isn't known.
    // Position 0 means the keys come in exactly this order.
    EXPECT_EQ(list->dump().find(R"([{"url":"https://a.test/","title":"A","added":)"), 0u) << list->dump();

    auto saved = call("browser_bookmarks_save",
                      json{{"items", json::array({json{{"url", "x"}, {"title", "X"}, {"added", 3}, {"extra", true}},
                                                  json{{"url", "x"}, {"title", "Y"}, {"added", 4}, {"folder", "F"}}})}});
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(call("browser_bookmarks_list", json::object())->dump(),
              R"([{"url":"x","title":"X","added":3,"folder":null},{"url":"x","title":"Y","added":4,"folder":"F"}])");
    EXPECT_EQ(*call("browser_home_get", json::object()), default_home_page);
    // The address is stored exactly as given, with the spaces around it.
    ASSERT_TRUE(call("browser_home_set", json{{"url", " https://h.test "}}));
    EXPECT_EQ(*call("browser_home_get", json::object()), " https://h.test ");
}

// Export ---------------------------------------------------------------------------------------

const std::string export_header =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
    "<TITLE>Bookmarks</TITLE>\n"
    "<H1>Bookmarks</H1>\n"
    "<DL><p>\n";

TEST(BookmarkExport, EscapesAmpersandAnglesAndDoubleQuotesOnly) {
    struct Case {
        std::string_view in, out;
    };
    // Text that already looks escaped is escaped again, so "&amp;" turns into "&amp;amp;" and a
    // reader gets back the original characters. The single quote and text outside ASCII pass
    // through.
    const Case cases[] = {
        {"A&<b>\"c'", "A&amp;&lt;b&gt;&quot;c'"},
        {"&amp;", "&amp;amp;"},
        {"한국어 — plain", "한국어 — plain"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(BookmarkExport, HeaderItemsAndFooterExactly) {
    EXPECT_EQ(export_header.size(), 156u);
    // The empty export is the 156 bytes of the header plus the 9 of the closing line, 165
    // together.
    EXPECT_EQ(bookmarks_html({}).size(), 165u);
    EXPECT_EQ(bookmarks_html({}), export_header + "</DL><p>\n");
    // The address is escaped as well as the title, so "&y" becomes "&amp;y". The folder "Folder"
    // leaves no trace in the output, which is a flat list.
    auto text = bookmarks_html({{"https://a.test/?x=1&y=2", "A&<b>\"c'", 1700000000, std::string("Folder")},
                                {"https://b.test/", "B", 0, std::nullopt}});
    EXPECT_EQ(text, export_header +
                        "    <DT><A HREF=\"https://a.test/?x=1&amp;y=2\" ADD_DATE=\"1700000000\">A&amp;&lt;b&gt;&quot;c'</A>\n"
                        "    <DT><A HREF=\"https://b.test/\" ADD_DATE=\"0\">B</A>\n"
                        "</DL><p>\n");
}

TEST_F(BookmarkFiles, ExportWritesTheStoredListAndFailsIntoAMissingFolderCreatingNothing) {
    bookmark_add("https://a.test/", "A");
    fs::path out = home.path() / "corvane-bookmarks.html";
    // Old content proves that an export replaces an existing file instead of adding to it or
    // refusing.
    write_file(out, "old content");
    ASSERT_TRUE(call("browser_bookmarks_export", json{{"path", out.string()}}));
    EXPECT_EQ(read_file(out), bookmarks_html(load_bookmarks()));

    fs::path missing = home.path() / "no-such-folder" / "b.html";
    auto failed = call("browser_bookmarks_export", json{{"path", missing.string()}});
    ASSERT_FALSE(failed);
    // The system's own reason has to reach the caller, and the missing parent folder must not be
    // created on the way.
    EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// Import ---------------------------------------------------------------------------------------

json url_node(const std::string& name, const std::string& url) { return json{{"type", "url"}, {"name", name}, {"url", url}}; }
// Builds a folder in the shape that walk_chrome reads; the children must already be a JSON array.
json folder_node(const std::string& name, json children) {
    return json{{"type", "folder"}, {"name", name}, {"children", std::move(children)}};
}
// The second root defaults to an empty folder, so a test that cares only about the bar can leave
// it out.
std::string profile_file(json bar, json other = folder_node("Other bookmarks", json::array())) {
    return json{{"version", 1}, {"roots", {{"bookmark_bar", std::move(bar)}, {"other", std::move(other)}}}}.dump();
}

TEST(BookmarkImportWalk, OnlyTheInnermostFolderNameReachesAnItem) {
    // Six children give four items. The entry with an empty address and the separator are skipped,
    // while a missing name is accepted and becomes an empty one.
    json bar = folder_node("Bookmarks bar", json::array({
        url_node("Top", "https://top.test/"),
        folder_node("Outer", json::array({folder_node("Inner &<", json::array({url_node("Deep", "https://deep.test/")}))})),
        json{{"type", "url"}, {"url", "https://nameless.test/"}},
        url_node("Empty address", ""),
        json{{"type", "separator"}, {"url", "https://ignored.test/"}},
        json{{"type", "folder"}, {"children", json::array({url_node("In unnamed", "https://unnamed.test/")})}},
    }));
    std::vector<ImportedBookmark> items;
    walk_chrome(bar, std::nullopt, items);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].folder, "Bookmarks bar");
    EXPECT_EQ(items[1].url, "https://deep.test/");
    EXPECT_EQ(items[1].folder, "Inner &<");
    EXPECT_EQ(items[2].name, "");
    EXPECT_EQ(items[2].folder, "Bookmarks bar");
    EXPECT_EQ(items[3].url, "https://unnamed.test/");
    // An unnamed folder hides the name above it: its child gets no folder at all, not "Bookmarks
    // bar".
    EXPECT_FALSE(items[3].folder);
}

TEST_F(BookmarkFiles, ImportAddsEachNewAddressOnceFromEveryReadableProfile) {
    bookmark_add("https://mine.test/", "Mine");
    bookmark_set_folder("https://mine.test/", std::string("Own"));
    auto mine_before = load_bookmarks()[0];
    // Of these three, only the first is new: "mine" is already stored and keeps its own title and
    // folder, and the repeated address counts once.
    write_file(config / "google-chrome/Default/Bookmarks",
               profile_file(folder_node("Bookmarks bar", json::array({url_node("Shared", "https://shared.test/"),
                                                                      url_node("Mine elsewhere", "https://mine.test/"),
                                                                      url_node("Shared again", "https://shared.test/")}))));
    // Broken JSON here, and a "roots" of the wrong type in the Edge profile below, must cost only
    // that profile and not end the import.
    write_file(config / "google-chrome/Profile 1/Bookmarks", "{ not json");
    write_file(config / "chromium/Default/Bookmarks",
               profile_file(folder_node("Bookmarks bar", json::array({url_node("Shared in chromium", "https://shared.test/")})),
                            folder_node("Other bookmarks", json::array({json{{"type", "url"}, {"url", "https://other.test/"}}}))));
    write_file(config / "microsoft-edge/Default/Bookmarks", R"({"roots": 5})");

    auto added = call("browser_bookmarks_import_chrome", json::object());
    ASSERT_TRUE(added) << added.error();
    // The two are "shared" from the first profile and "other" from Chromium. Chrome is read first,
    // so its title "Shared" wins over "Shared in chromium".
    EXPECT_EQ(*added, 2);
    auto list = load_bookmarks();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].url, mine_before.url);
    EXPECT_EQ(list[0].title, "Mine");
    EXPECT_EQ(list[0].folder, "Own");
    EXPECT_EQ(list[0].added, mine_before.added);
    EXPECT_EQ(list[1].url, "https://shared.test/");
    EXPECT_EQ(list[1].title, "Shared");
    EXPECT_EQ(list[1].folder, "Bookmarks bar");
    // The imported entry had no name, so its address serves as the title.
    EXPECT_EQ(list[2].title, "https://other.test/");
    EXPECT_EQ(list[2].folder, "Other bookmarks");

    auto node = inode(bookmarks);
    EXPECT_EQ(*call("browser_bookmarks_import_chrome", json::object()), 0);
    EXPECT_EQ(inode(bookmarks), node) << "nothing new, yet the list was written";
}

TEST_F(BookmarkFiles, ImportWithoutAnyBrowserAnswersZeroAndWritesNothing) {
    EXPECT_EQ(*call("browser_bookmarks_import_chrome", json::object()), 0);
    EXPECT_FALSE(fs::exists(bookmarks));
    // Without the variable the search moves to .config under the home folder, where the beta
    // channel's folder is recognised too.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    write_file(home.path() / ".config/google-chrome-beta/Default/Bookmarks",
               profile_file(folder_node("Bookmarks bar", json::array({url_node("Beta", "https://beta.test/")}))));
    EXPECT_EQ(*call("browser_bookmarks_import_chrome", json::object()), 1);
}

}  // namespace
}  // namespace corvane::browser
