/*
 * Checks how one folder level becomes a sorted list of entries: which names appear, how they are
 * classified, and what is reported when the folder or an entry cannot be read. The tests build
 * real folders under /tmp and hand in the mount table through a callback in the options, so
 * results do not depend on the machine's own mounts. Sorting, lower-casing and the JSON form are
 * also tested alone, on hand-made values. Changes to the time zone, to permissions and to standard
 * error are undone within the test, because they would otherwise leak into later ones.
 */
#include "features/files/listing.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::run_unprivileged;

// Two precomposed syllables of three bytes each; the decomposed form below spells the same text as
// six three-byte letters. They look alike but differ as bytes, so both files can exist side by
// side on a file system that keeps names as given.
const std::string kHangulNfc = "\xED\x95\x9C\xEA\xB8\x80.md";                                  // 한글.md
const std::string kHangulNfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF.md";

// A temporary folder whose tests may take permissions away; its folders get them back before
// it is removed.
class ListingDir : public corvane::testing::TempDir {
public:
    ListingDir() : TempDir("corvane-list", "/tmp") {}  // a place the unprivileged user can reach
    // Runs before the base class removes the folder. The root gets its permissions back first,
    // because the walk could not open it otherwise. The iterator descends only when it is
    // advanced, after the loop body, so a locked subfolder is opened up before the walk tries to
    // enter it. Links are skipped since changing permissions follows them and would reach the
    // target.
    ~ListingDir() {
        std::error_code ec;
        fs::permissions(path(), fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto& e : fs::recursive_directory_iterator(path(), fs::directory_options::skip_permission_denied, ec))
            if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    std::string str() const { return path().string(); }
    // Replaces a file that already exists. The parent folder must be there, because a stream that
    // fails to open drops the bytes without a word.
    void file(const std::string& name, std::string_view bytes = "") const {
        std::ofstream(path() / name, std::ios::binary) << bytes;
    }
    void folder(const std::string& name) const { fs::create_directories(path() / name); }
};

// An empty mount table, so that no entry is classified by mount point and "mount-network" can only
// come from an entry whose status could not be read.
ListingOptions no_mounts() {
    ListingOptions options;
    options.mount_points = [] { return MountPointSet{}; };
    return options;
}

// Flattens a result into one string, such as "a.md=mount-network;sub=mount-network;". It serves as
// the failure message and as the value handed back from calls run as another user, where success
// and error have to fit the same type. An empty listing gives an empty string.
std::string describe(const Result<std::vector<FileInfo>>& result) {
    if (!result) return "error: " + result.error();
    std::string out;
    for (const auto& e : *result) out += e.name + "=" + e.file_type + ";";
    return out;
}

// A workspace with everything a real one holds: hidden folders, the app's own folders, names
// with spaces and in both Hangul normalization forms, upper-case extensions, links and a pipe.
class ListingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Folders come first because file() does not create parents. Of the dotted names here only
        // the two that continue after ".corvane-" are expected in the listing; ".git" and
        // ".corvane" itself are left out, so the rule must compare the whole name and not a
        // prefix.
        for (auto name : {"z", "Docs", ".git", ".corvane", ".corvane-voice", ".corvane-notes"}) root.folder(name);
        root.file("Docs/inside.md", "not listed");
        root.file(".env", "SECRET=1");
        root.file(".DS_Store");
        root.file("notes.md", "# notes\n");
        root.file("My Notes.md");
        root.file("A.txt", "12345");
        root.file("b.txt");
        root.file("PHOTO.JPG");
        root.file("slides.PPT");
        root.file("Makefile");
        root.file("song.mp3");
        root.file("archive.tar.gz");
        root.file("page.htmlnote");
        root.file("config.yml");
        root.file("trailing.");
        // The byte FF never occurs in UTF-8. Once it stands in the stem and once in the extension:
        // the first name still counts as text by its ".txt", the second has no extension that can
        // be recognised.
        root.file("bad\xFF.txt");
        root.file("ext.\xFF");
        root.file(kHangulNfc);
        root.file(kHangulNfd);
        // Following this link fails, which makes it the one entry of this folder whose status
        // cannot be read.
        fs::create_symlink(root.path() / "missing-target", root.path() / "dangling");
        fs::create_directory_symlink(root.path() / "Docs", root.path() / "link-to-docs");
        fs::create_symlink(root.path() / "notes.md", root.path() / "link-to-notes.md");
        // The pipe is expected to be missing from the listing, being neither file nor folder.
        // Opening one for reading can block until a writer comes, so a listing that opened its
        // entries could hang here.
        ASSERT_EQ(::mkfifo((root.path() / "pipe").c_str(), 0600), 0);
    }

    ListingDir root;
};

// Of the 28 names made in SetUp, 23 remain: ".git", ".corvane", ".env", ".DS_Store" and the pipe
// are dropped.
TEST_F(ListingFixture, ListsOneLevelSortedWithKindsAndHiddenNamesLeftOut) {
    auto entries = list_files_blocking(root.str(), no_mounts());
    ASSERT_TRUE(entries) << entries.error();
    const std::string kFFFD = "\xEF\xBF\xBD";
    struct Expected {
        std::string name, file_type;
    };
    // Folders (links to folders too) first; then every other entry by lower-cased name, byte by
    // byte, so the decomposed Hangul name (U+1100 block) comes before the composed one (U+AC00).
    const std::vector<Expected> expected = {
        {".corvane-notes", "folder"},
        {".corvane-voice", "folder"},
        {"Docs", "folder"},
        {"link-to-docs", "folder"},
        {"z", "folder"},
        {"A.txt", "text"},
        {"archive.tar.gz", "archive"},
        {"b.txt", "text"},
        {"bad" + kFFFD + ".txt", "text"},
        {"config.yml", "code"},
        {"dangling", "mount-network"},
        {"ext." + kFFFD, "other"},
        {"link-to-notes.md", "md"},
        {"Makefile", "other"},
        {"My Notes.md", "md"},
        {"notes.md", "md"},
        {"page.htmlnote", "notebook"},
        {"PHOTO.JPG", "image"},
        {"slides.PPT", "pptx"},
        {"song.mp3", "other"},
        {"trailing.", "other"},
        {kHangulNfd, "md"},
        {kHangulNfc, "md"},
    };
    // Must be fatal, as the loop below indexes both lists with the same counter.
    ASSERT_EQ(entries->size(), expected.size()) << describe(entries);
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& e = (*entries)[i];
        EXPECT_EQ(e.name, expected[i].name) << "at " << i << ": " << describe(entries);
        EXPECT_EQ(e.file_type, expected[i].file_type) << e.name;
        if (e.name.find(kFFFD) == std::string::npos) {
            EXPECT_EQ(e.path, root.str() + "/" + e.name);
        }
    }

    // regex_match has to cover the whole string, so a value with seconds or a zone suffix fails.
    const std::regex minute_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})");
    for (const auto& e : *entries) {
        // An entry without a readable status keeps an empty time and size zero instead of being
        // dropped or failing the whole listing.
        if (e.file_type == "mount-network") {
            EXPECT_EQ(e.modified, "") << e.name;
            EXPECT_EQ(e.size, 0u) << e.name;
        } else {
            EXPECT_TRUE(std::regex_match(e.modified, minute_time)) << e.name << ": " << e.modified;
        }
        // Folders report zero, not the size the file system gives for the directory itself.
        if (e.file_type == "folder") {
            EXPECT_EQ(e.size, 0u) << e.name;
        }
    }
    // Answers a copy; a name that is not listed gives a default entry, so the expectation fails
    // with a message instead of ending the test run.
    auto find = [&](const std::string& name) {
        for (const auto& e : *entries)
            if (e.name == name) return e;
        return FileInfo{};
    };
    EXPECT_EQ(find("A.txt").size, 5u);
    EXPECT_EQ(find("link-to-notes.md").size, 8u);  // the target's size: links are followed
    // The path carries the replacement character too. It therefore no longer spells the bytes on
    // disk and cannot be used to open this file.
    EXPECT_EQ(find("bad" + kFFFD + ".txt").path, root.str() + "/bad" + kFFFD + ".txt");
}

TEST_F(ListingFixture, ModifiedIsLocalTimeToTheMinute) {
    // 2021-03-04 05:06:59 UTC
    const struct timespec times[2] = {{1614834419, 0}, {1614834419, 0}};
    // The first time is the access time and the second the modification time; only the latter
    // matters here. Second 59 shows that the minute is cut off and not rounded: 05:06:59 must read
    // 05:06, not 05:07.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root.path() / "notes.md").c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (root.path() / "z").c_str(), times, 0), 0);

    corvane::testing::ScopedEnv env;
    struct Case {
        const char* tz;
        std::string modified;
    };
    // The same instant seen from three zones: Seoul is nine hours ahead, so 05:06 becomes 14:06,
    // and New York in early March is five hours behind, which gives 00:06 on the same day.
    for (const Case& c : {Case{"UTC", "2021-03-04 05:06"}, Case{"Asia/Seoul", "2021-03-04 14:06"},
                          Case{"America/New_York", "2021-03-04 00:06"}}) {
        env.set("TZ", c.tz);
        // Makes the C library read TZ again; not every local time function is required to do so by
        // itself.
        tzset();
        auto entries = list_files_blocking(root.str(), no_mounts()).value();
        for (const auto& e : entries)
            if (e.name == "notes.md" || e.name == "z") {
                EXPECT_EQ(e.modified, c.modified) << c.tz << " " << e.name;
            }
    }
    // Restoring the variable alone is not enough: without the second tzset the library could keep
    // the last zone of the loop for later tests in this process.
    env.restore();
    tzset();
}

TEST_F(ListingFixture, NetworkMountPointsAreListedWithoutBeingTouched) {
    fs::create_directories(root.path() / "Share Drive");
    root.file("Share Drive/big.mp4", "video");
    // The table as the kernel writes it: the space in the mount point is escaped.
    std::string escaped = root.str() + "/Share\\040Drive";
    // Three rows: a local disk that must not count, a share whose escaped space has to be decoded
    // before it can match, and a mount point with a trailing slash that must still match the entry
    // "Docs".
    root.file("mountinfo", "27 1 8:1 / / rw - ext4 /dev/vda rw\n"
                           "90 27 0:77 / " + escaped + " rw,nosuid shared:5 - cifs //nas/share rw\n"
                           "91 27 0:78 / " + root.str() + "/Docs/ rw - nfs4 nas:/docs rw\n");
    ListingOptions options;
    options.mount_points = [&] { return network_mount_points(root.path() / "mountinfo"); };
    auto entries = list_files_blocking(root.str(), options);
    ASSERT_TRUE(entries) << entries.error();

    // Both folders really exist on the local disk, so reading their status would answer "folder"
    // with a time. Seeing "mount-network" with blank values shows that the table decided.
    for (const auto& e : *entries) {
        if (e.name == "Share Drive" || e.name == "Docs") {
            EXPECT_EQ(e.file_type, "mount-network") << e.name;
            EXPECT_EQ(e.modified, "") << e.name;
            EXPECT_EQ(e.size, 0u) << e.name;
        }
        if (e.name == "z") {
            EXPECT_EQ(e.file_type, "folder");
        }
    }
    // "mount-network" entries sort with the files, not with the folders.
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    // A name that is absent gives names.size(), which lies behind every listed position.
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // "z" is the last real folder, so anything behind it is in the second group. Within that group
    // "share drive" falls between "notes.md" and "slides.ppt", since "h" sorts before "l".
    EXPECT_LT(pos("z"), pos("Docs"));
    EXPECT_LT(pos("notes.md"), pos("Share Drive"));
    EXPECT_LT(pos("Share Drive"), pos("slides.PPT"));
}

TEST(ListFilesBlocking, FailsOnMissingFoldersAndFiles) {
    ListingDir root;
    root.file("plain.txt");
    fs::create_symlink(root.path() / "nowhere", root.path() / "dangling");
    struct Case {
        std::string path;
        std::string error;
    };
    // A path that cannot be resolved gets the wording of a stuck mount even though it fails at
    // once; callers cannot tell the two apart by the message. The path is repeated as passed, so
    // the empty one leaves the text ending after the colon. A path that exists but is no folder, a
    // device included, is worded differently.
    const Case cases[] = {
        {root.str() + "/absent",
         "Workspace path did not respond within 3 s (likely a stuck network mount): " + root.str() + "/absent"},
        {root.str() + "/dangling",
         "Workspace path did not respond within 3 s (likely a stuck network mount): " + root.str() + "/dangling"},
        {"", "Workspace path did not respond within 3 s (likely a stuck network mount): "},
        {root.str() + "/plain.txt", "Path is not a directory: " + root.str() + "/plain.txt"},
        {"/dev/null", "Path is not a directory: /dev/null"},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto entries = list_files_blocking(c.path, no_mounts());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.path;  // at once, not after 3 s
        ASSERT_FALSE(entries) << c.path;
        EXPECT_EQ(entries.error(), c.error);
    }
}

TEST(ListFilesBlocking, EmptyFolderAndTrailingSeparator) {
    ListingDir root;
    // An empty folder is a success with no entries, not an error.
    EXPECT_EQ(list_files_blocking(root.str(), no_mounts()).value(), std::vector<FileInfo>{});
    root.file("a.md");
    auto entries = list_files_blocking(root.str() + "/", no_mounts()).value();
    ASSERT_EQ(entries.size(), 1u);
    // The separator already at the end of the folder is not doubled in entry paths.
    EXPECT_EQ(entries[0].path, root.str() + "/a.md");
}

TEST(ListFilesBlocking, PermissionErrors) {
    ListingDir root;
    // The other user needs the search right on the root to reach the folders inside; reading the
    // root itself is not needed.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    root.folder("locked");
    fs::permissions(root.path() / "locked", fs::perms::none);
    // Readable but not searchable: the names can be read, their status cannot.
    root.folder("unsearchable");
    root.file("unsearchable/a.md", "x");
    root.folder("unsearchable/sub");
    // Comes after the folder has been filled, because without the search right its owner, unless
    // privileged, could no longer create entries in it.
    fs::permissions(root.path() / "unsearchable", fs::perms::owner_read | fs::perms::others_read);

    // Run as another user because root passes permission checks, and both cases would then
    // succeed.
    auto locked = run_unprivileged([&] { return describe(list_files_blocking(root.str() + "/locked", no_mounts())); });
    EXPECT_EQ(locked, "error: Failed to read directory: Permission denied");
    auto unsearchable =
        run_unprivileged([&] { return describe(list_files_blocking(root.str() + "/unsearchable", no_mounts())); });
    // The names survive although no status could be read; every such entry is given the mount
    // type, files and folders alike.
    EXPECT_EQ(unsearchable, "a.md=mount-network;sub=mount-network;");
}

TEST(ListFilesBlocking, StopsAtTheBudgetAndSaysSoOnStandardError) {
    ListingDir root;
    root.file("a.md");
    root.file("b.md");
    ListingOptions options = no_mounts();
    // The time is used up before the first entry, so the result is a success with nothing in it.
    // The message still speaks of 5 s: its wording does not follow the budget in the options.
    options.budget = 0ns;
    ::testing::internal::CaptureStderr();
    auto entries = list_files_blocking(root.str(), options);
    // Ends the capture before the first fatal check, so that an early return cannot leave standard
    // error redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_TRUE(entries->empty());
    EXPECT_EQ(err, "[list_files] " + root.str() + " item listing exceeded 5 s budget; returning partial set of 0 entries\n");

    ::testing::internal::CaptureStderr();
    // With the default budget the same folder is listed in full and nothing is printed.
    EXPECT_EQ(list_files_blocking(root.str(), no_mounts())->size(), 2u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SortListing, FoldersFirstThenLowerCasedBytesStable) {
    auto entry = [](std::string name, std::string type) { return FileInfo{name, "/w/" + name, type, "", 0}; };
    std::vector<FileInfo> entries = {
        entry("b.txt", "text"),   entry("A.txt", "text"),         entry("z", "folder"),
        entry("Docs", "folder"),  entry("share", "mount-network"), entry("a.txt", "text"),
        entry("Zeta", "other"),   entry("\xC3\x89t\xC3\xA9", "md"),  // Été
        entry("eta", "md"),       entry("ab", "text"),            entry("a", "text"),
    };
    // "A.txt" and "a.txt" have equal keys and keep their input order. "a" precedes "a.txt" as the
    // shorter one, and "a.txt" precedes "ab" because the dot (2E) is below "b" (62). The accented
    // name goes last, as its first byte C3 is above every ASCII letter. The network mount is
    // sorted among the files.
    sort_listing(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    const std::vector<std::string> expected = {
        "Docs", "z", "a", "A.txt", "a.txt", "ab", "b.txt", "eta", "share", "Zeta", "\xC3\x89t\xC3\xA9",
    };
    EXPECT_EQ(names, expected);
}

TEST(LowercaseForSort, UsesFullUnicodeCaseMapping) {
    struct Case {
        std::string_view input, lower;
    };
    const Case cases[] = {
        {"ABC.TXT", "abc.txt"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xa9"},                 // ÉTÉ → été
        {"\xC4\xB0", "i\xCC\x87"},                                  // İ → i + combining dot (full mapping)
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},     // ΣΑΣ → σας (final sigma)
        {"\xD0\x96", "\xD0\xB6"},                                   // Ж → ж
        {"\xE1\xBA\x9E", "\xC3\x9F"},                               // ẞ → ß
        {kHangulNfd, kHangulNfd},                                   // no normalization
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase_for_sort(c.input), c.lower) << c.input;
}

TEST(FileInfoJson, KeepsDeclaredKeyOrder) {
    // The largest 64-bit value has to be printed digit for digit; passing it through a
    // floating-point number would round it.
    FileInfo info{"a.md", "/w/a.md", "md", "2021-03-04 05:06", 18446744073709551615u};
    EXPECT_EQ(to_json(info).dump(),
              R"({"name":"a.md","path":"/w/a.md","file_type":"md","modified":"2021-03-04 05:06","size":18446744073709551615})");
}

}  // namespace
}  // namespace corvane::files
