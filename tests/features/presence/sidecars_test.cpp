/*
 * Checks the files exchanged with the phone through the inbox: sidecars next to a capture, request
 * files, and the listing of the "from-desktop" folder. The writers share one rule: they change a
 * file that is already there and never create it, so the tests plant the file first. A sidecar
 * write waits for its file and merges into it, whereas a request write builds the full text and
 * skips the file if nothing differs. Pings come from the shared ring, so the test that publishes
 * them resets it at both ends.
 */
#include "features/presence/presence.h"

#include "core/text.h"
#include "features/phone/phone.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <thread>

namespace corvane::presence {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

// Listings are ordered by modification time, and files written in a quick loop could end up with
// equal stamps, so the tests set them by hand. ASSERT_EQ returns from this helper only: a failure
// is recorded, but the calling test carries on.
void set_mtime(const std::filesystem::path& path, int64_t seconds) {
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(MediaType, ComesFromTheLastExtensionAnyAsciiCase) {
    struct Case {
        const char* name;
        const char* mime;
    };
    // Only the text after the last dot counts, so "o.jpg.PNG" is a PNG and "l.tar.gz" is judged by
    // "gz". Unknown, empty and missing extensions, and one that is not valid UTF-8, all get the
    // generic type.
    const Case cases[] = {
        {"a.jpg", "image/jpeg"},        {"B.JPG", "image/jpeg"},         {"c.JpEg", "image/jpeg"},
        {"d.png", "image/png"},         {"e.gif", "image/gif"},          {"f.webp", "image/webp"},
        {"g.pdf", "application/pdf"},   {"h.txt", "text/plain"},         {"i.csv", "text/csv"},
        {"j.md", "text/markdown"},      {"k.json", "application/json"},  {"l.tar.gz", "application/octet-stream"},
        {"m.png.zip", "application/octet-stream"}, {"noext", "application/octet-stream"},
        {"n.", "application/octet-stream"}, {"o.jpg.PNG", "image/png"},
        {"p.\xff", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_for_name(c.name), c.mime) << c.name;
}

TEST(SidecarPath, SitsBesideTheCaptureUnderItsStem) {
    struct Case {
        const char* audio;
        std::optional<const char*> sidecar;  // nullopt: the error below
        const char* error;
    };
    // Only the last extension is replaced, so "a.b.m4a" keeps "a.b". The two errors are distinct:
    // "/" fails for want of a parent, while "/in/.." has a parent but no usable stem. A name with
    // the byte 0xff is refused because it is not valid UTF-8.
    const Case cases[] = {
        {"/in/rec.m4a", "/in/rec.corvane.json", ""},
        {"/in/a.b.m4a", "/in/a.b.corvane.json", ""},
        {"/in/noext", "/in/noext.corvane.json", ""},
        {"/", std::nullopt, "audio_path has no parent directory"},
        {"", std::nullopt, "audio_path has no parent directory"},
        {"/in/..", std::nullopt, "audio_path has no file stem"},
        {"/in/\xff.m4a", std::nullopt, "audio_path has no file stem"},
    };
    for (const auto& c : cases) {
        auto path = sidecar_path(c.audio);
        if (c.sidecar) {
            ASSERT_TRUE(path) << c.audio << ": " << path.error();
            EXPECT_EQ(*path, std::filesystem::path(*c.sidecar));
        } else {
            ASSERT_FALSE(path) << c.audio;
            EXPECT_EQ(path.error(), c.error);
        }
    }
}

TEST(SidecarWrite, MergesThePatchIntoWhatThePhoneWrote) {
    TempDir inbox("corvane-sidecar");
    struct Case {
        const char* what;
        std::string before;
        json patch;
        std::string after;
    };
    // Texts are compared byte for byte, so these rows also fix the layout. Merging goes one level
    // deep: the title {"a":1} gives way to "Minutes" as a whole. A patch that is no object adds
    // nothing, yet the file is still rewritten, which is how the stray blanks around {"b":1}
    // disappear.
    const Case cases[] = {
        {"kept keys, sorted, no final newline", R"({"targetWorkspace":"/w"})", json{{"status", "received"}},
         "{\n  \"status\": \"received\",\n  \"targetWorkspace\": \"/w\"\n}"},
        {"members replaced whole", R"({"status":"received","title":{"a":1}})",
         json{{"status", "done"}, {"title", "Minutes"}}, "{\n  \"status\": \"done\",\n  \"title\": \"Minutes\"\n}"},
        {"a patch that is no object changes nothing", "  {\"b\":1}\n", json::array({1}), "{\n  \"b\": 1\n}"},
        {"a damaged file is replaced by the patch alone", "{\"targetWorkspace\":", json{{"status", "error"}},
         "{\n  \"status\": \"error\"\n}"},
        {"an array is no sidecar", "[1]", json{{"status", "error"}}, "{\n  \"status\": \"error\"\n}"},
    };
    for (const auto& c : cases) {
        write_file(inbox / "rec.corvane.json", c.before);
        // Takes the capture's path, not the sidecar's. The capture itself does not exist here and
        // need not. The last argument is the pause between attempts to read the sidecar.
        auto written = phone_sidecar_write_sync(inbox / "rec.m4a", c.patch, 1ms);
        ASSERT_TRUE(written) << c.what << ": " << written.error();
        EXPECT_EQ(read_file(inbox / "rec.corvane.json"), c.after) << c.what;
    }
}

TEST(SidecarWrite, WaitsForTheSidecarToSyncDownAndGivesUpWithoutOne) {
    TempDir inbox("corvane-sidecar-wait");
    // With a pause of 1 ms the attempts are used up quickly, so giving up can be tested without a
    // long wait.
    auto missing = phone_sidecar_write_sync(inbox / "gone.m4a", json{{"status", "received"}}, 1ms);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "sidecar never synced down: " + (inbox / "gone.corvane.json").string());
    EXPECT_FALSE(std::filesystem::exists(inbox / "gone.corvane.json"));

    // Arrives while the writer waits: read gaps long enough for a busy machine to drop it in.
    auto late = std::async(std::launch::async, [&] {
        return phone_sidecar_write_sync(inbox / "late.m4a", json{{"status", "received"}}, 200ms);
    });
    // Longer than one 200 ms pause, so the writer has normally looked and found nothing before the
    // file appears.
    std::this_thread::sleep_for(300ms);
    write_file(inbox / "late.corvane.json", R"({"targetWorkspace":"/w"})");
    auto written = late.get();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(inbox / "late.corvane.json"), "{\n  \"status\": \"received\",\n  \"targetWorkspace\": \"/w\"\n}");
}

TEST(SidecarWrite, ConcurrentPatchesOfOneSidecarKeepEachOthersKeys) {
    TempDir inbox("corvane-sidecar-many");
    write_file(inbox / "rec.corvane.json", "{}");
    // Declared after the inbox, so destroyed before it. A future from std::async waits for its
    // task on destruction, so even an early return keeps the folder until the writers are done.
    std::vector<std::future<Result<void>>> runs;
    // Each task reads, merges and writes the same file. Unless those steps are serialised, two
    // tasks could start from the same text and the later write would lose the other's key, leaving
    // fewer than 16.
    for (int i = 0; i < 16; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            // The number is captured by value because the loop moves on while the task runs.
            return phone_sidecar_write_sync(inbox / "rec.m4a", json{{"k" + std::to_string(i), i}}, 1ms);
        }));
    for (auto& run : runs) ASSERT_TRUE(run.get());
    auto merged = json::parse(read_file(inbox / "rec.corvane.json"));
    EXPECT_EQ(merged.size(), 16u);
}

TEST(RequestFiles, AreNeverCreatedAndRewrittenOnlyWhenTheyChange) {
    TempDir inbox("corvane-requests");
    reset_pings_for_tests();
    // The value tells whether a file was written. An absent request file gives false, not an
    // error.
    EXPECT_EQ(phone_ping_publish_sync(inbox.path()).value(), false);
    EXPECT_EQ(phone_results_publish_sync(inbox.path(), json::array()).value(), false);
    EXPECT_EQ(phone_from_desktop_publish_sync(inbox.path()).value(), false);
    EXPECT_TRUE(std::filesystem::is_empty(inbox.path()));

    // Any existing content will do as a start. It differs from the text built now, so the first
    // publish writes and the second, finding the same text, does not.
    write_file(inbox / "ping.request.json", "{}");
    EXPECT_EQ(phone_ping_publish_sync(inbox.path()).value(), true);
    EXPECT_EQ(read_file(inbox / "ping.request.json"), "{\n  \"kind\": \"corvane-ping\",\n  \"pings\": [],\n  \"v\": 1\n}");
    EXPECT_EQ(phone_ping_publish_sync(inbox.path()).value(), false);
    // Puts records straight into the ring, past the presence rule, so no sources are needed.
    push_ping(json{{"id", "ping-1-0"}, {"ts", 1}});
    push_ping(json{{"id", "ping-2-1"}, {"ts", 2}});
    EXPECT_EQ(phone_ping_publish_sync(inbox.path()).value(), true);
    auto pings = json::parse(read_file(inbox / "ping.request.json")).at("pings");
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].at("id"), "ping-1-0");
    reset_pings_for_tests();

    write_file(inbox / "results.request.json", "damaged");
    // The old content is only compared, so damaged text counts as different and is replaced. Null
    // recordings are published as null, not turned into an empty list.
    EXPECT_EQ(phone_results_publish_sync(inbox.path(), nullptr).value(), true);
    EXPECT_EQ(read_file(inbox / "results.request.json"),
              "{\n  \"kind\": \"corvane-results\",\n  \"recordings\": null,\n  \"v\": 1\n}");
    EXPECT_EQ(phone_results_publish_sync(inbox.path(), nullptr).value(), false);
    const json recordings = json::parse(R"([{"title":"T","path":"/r.m4a","z":[1,2]}])");
    EXPECT_EQ(phone_results_publish_sync(inbox.path(), recordings).value(), true);
    EXPECT_EQ(json::parse(read_file(inbox / "results.request.json")).at("recordings"), recordings);
}

TEST(FromDesktop, ListsTheNewestRegularFilesWithTheirBytesUpToTheLimit) {
    TempDir inbox("corvane-from-desktop");
    TempDir outside("corvane-outside");
    const auto folder = inbox / "from-desktop";
    // A folder named like a text file, so only a check of the entry's type can keep it out.
    std::filesystem::create_directories(folder / "sub.txt");
    for (int i = 0; i < 35; ++i) {
        const auto file = folder / ("f" + std::to_string(i) + ".txt");
        // 35 files a second apart, f34 being the newest. The listing takes 30 of them, f34 down to
        // f5, and the five oldest drop off.
        write_file(file, "n" + std::to_string(i));
        set_mtime(file, 1'000'000 + i);
    }
    write_file(folder / ".hidden.txt", "h");
    // Newer than all the numbered files, so it would head the listing if dot names were let in.
    set_mtime(folder / ".hidden.txt", 2'000'000);
    write_file(outside / "secret.txt", "secret");
    // The target was written just now and is thus newer than the set times, so a followed link
    // would certainly make the list.
    std::filesystem::create_symlink(outside / "secret.txt", folder / "link.txt");

    json listing = from_desktop_listing(inbox.path());
    ASSERT_EQ(listing.size(), 30u);
    EXPECT_EQ(listing[0].at("name"), "f34.txt");
    EXPECT_EQ(listing[29].at("name"), "f5.txt");
    // Traced for i = 34: the content "n34" is three bytes, and the time of 1'000'034 seconds
    // becomes 1000034000 milliseconds.
    EXPECT_EQ(listing[0], json::parse(R"({"b64":"bjM0","mime":"text/plain","mtimeMs":1000034000,"name":"f34.txt",
        "oversize":false,"size":3})"));
    for (const auto& entry : listing) {
        EXPECT_NE(entry.at("name"), ".hidden.txt");
        EXPECT_NE(entry.at("name"), "link.txt") << "links are never followed out of the folder";
        EXPECT_NE(entry.at("name"), "sub.txt");
    }
}

TEST(FromDesktop, FilesAboveTheInlineLimitAreListedWithoutTheirBytes) {
    TempDir inbox("corvane-from-desktop-big");
    const auto folder = inbox / "from-desktop";
    std::filesystem::create_directories(folder);
    // The limit is inclusive: a file of exactly kInlineLimit bytes still carries its content. One
    // byte more and b64 is null, though the true size is still reported.
    write_file(folder / "exact.bin", std::string(kInlineLimit, 'a'));
    set_mtime(folder / "exact.bin", 2000);
    write_file(folder / "over.bin", std::string(kInlineLimit + 1, 'a'));
    set_mtime(folder / "over.bin", 1000);
    json listing = from_desktop_listing(inbox.path());
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].at("name"), "exact.bin");
    EXPECT_EQ(listing[0].at("oversize"), false);
    EXPECT_EQ(listing[0].at("b64").get<std::string>(), base64_encode(std::string(kInlineLimit, 'a')));
    EXPECT_EQ(listing[1].at("oversize"), true);
    EXPECT_TRUE(listing[1].at("b64").is_null());
    EXPECT_EQ(listing[1].at("size"), kInlineLimit + 1);

    write_file(inbox / "from-desktop.request.json", "");
    // The first call fills the planted file; the second builds the same text, since the folder has
    // not changed, and leaves it alone.
    EXPECT_EQ(phone_from_desktop_publish_sync(inbox.path()).value(), true);
    EXPECT_EQ(phone_from_desktop_publish_sync(inbox.path()).value(), false);
    auto published = json::parse(read_file(inbox / "from-desktop.request.json"));
    EXPECT_EQ(published.at("kind"), "corvane-from-desktop");
    EXPECT_EQ(published.at("v"), 1);
    EXPECT_EQ(published.at("files"), listing);
}

TEST(FromDesktop, TheRequestTextIsLaidOutAsThePrettyWriterWould) {
    TempDir inbox("corvane-from-desktop-text");
    const auto folder = inbox / "from-desktop";
    // Built afresh on each call because the folder changes between the checks. The request text
    // has to match it byte for byte, so any change to the pretty writer must be followed there.
    auto expected = [&] {
        return phone::pretty(json{{"files", from_desktop_listing(inbox.path())}, {"kind", "corvane-from-desktop"}, {"v", 1}});
    };
    EXPECT_EQ(from_desktop_request_text(inbox.path()), expected()) << "no folder";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(from_desktop_request_text(inbox.path()), expected()) << "empty folder";
    // Quotes, a backslash, a tab, a control character and Hangul are each treated differently by
    // JSON escaping, and all must come out as the pretty writer has them.
    const char* names[] = {"plain.txt", "quote\"back\\slash.md", "tab\tname.csv", "한글 사진.PNG", "ctl\x01.bin", ""};
    // Counting down gives each file its own time, so the order of the listing is settled and both
    // sides see the same one.
    int64_t when = 5000;
    for (const char* name : names) {
        if (!*name) break;
        write_file(folder / name, std::string("bytes of ") + name);
        set_mtime(folder / name, when--);
    }
    // Adds an entry whose b64 is null, so the layout is checked for that form too.
    write_file(folder / "big.bin", std::string(kInlineLimit + 1, 'z'));
    EXPECT_EQ(from_desktop_request_text(inbox.path()), expected());
}

TEST(FromDesktop, AMissingFolderListsNothing) {
    TempDir inbox("corvane-from-desktop-none");
    // An absent folder gives an empty array, not null or an error, so a request can still be
    // published with no files.
    EXPECT_EQ(from_desktop_listing(inbox.path()), json::array());
}

}  // namespace
}  // namespace corvane::presence
