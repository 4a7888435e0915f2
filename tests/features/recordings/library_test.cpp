/*
 * Checks the recordings library over small workspaces on disk: the list, the index it writes, and
 * the detail, delete and search calls that work on the same memos. A list call scans the folders,
 * builds its rows from file names and sidecars, and then stores the index that the manifest call
 * reads back. Most fixtures are not real audio, so durations are absent except where ffmpeg makes
 * a tone. The last tests cover a probe that hangs and sidecars that are links to files outside the
 * workspace.
 */
#include "features/recordings/library.h"

#include "core/json_strict.h"
#include "features/recordings/action_items.h"
#include "features/recordings/place.h"
#include "features/recordings/scan.h"
#include "tests/features/recordings/fixture.h"
#include "tests/support/requires.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>
#include <thread>

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;

// Takes the result without checking it, so it is only for a file that must be there by then.
std::string read(const fs::path& path) { return *read_file_bytes(path); }

// The offset follows the date, not the zone alone: the same Berlin clock time is +01:00 in March
// and +02:00 in July. A fraction is left out when it is zero and otherwise written with 3, 6 or 9
// digits, the fewest that hold it exactly, so 120 ms is .120 and 5 ns takes nine.
TEST(RecordingsLibrary, LocalTimestampsCarryAnOffset) {
    BerlinTime tz;
    using namespace std::chrono;
    const sys_seconds winter{seconds(1740816900)};  // 2025-03-01 08:15 UTC
    const sys_seconds summer{seconds(1751354100)};
    const std::pair<system_clock::time_point, std::string_view> cases[] = {
        {winter, "2025-03-01T09:15:00+01:00"},
        {summer, "2025-07-01T09:15:00+02:00"},
        {winter + milliseconds(120), "2025-03-01T09:15:00.120+01:00"},
        {winter + microseconds(1), "2025-03-01T09:15:00.000001+01:00"},
        {winter + nanoseconds(5), "2025-03-01T09:15:00.000000005+01:00"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(local_rfc3339(t), text);
    // Declared after tz, so it is undone first and TZ is Berlin again before tz puts back the
    // outer value.
    corvane::testing::ScopedEnv utc("TZ", "UTC");
    EXPECT_EQ(local_rfc3339(winter), "2025-03-01T08:15:00+00:00");  // never "Z"
}

// A row's label is what follows the stamp in the memo's name, and its source is a document in the
// folder above whose stem matches that label. Blanks do not count, so "reportfinal" finds "report
// final.pdf". The hidden file, the folder and the link must not be taken as sources, though their
// stems would match.
TEST(RecordingsLibrary, RowsLabelsSourcesAndStatus) {
    BerlinTime tz;
    corvane::testing::TempDir ws("rec-lib");
    const auto docs = ws / "docs";
    put(docs / "report.pdf");
    put(docs / "report final.pdf");
    put(docs / ".hidden.pdf");
    fs::create_directories(docs / "folder.md");
    fs::create_symlink(docs / "report.pdf", docs / "linked.pdf");
    const auto voice = docs / ".corvane-voice";
    memo(voice / "2025-03-02_14-05_report.m4a");
    memo(voice / "2025-03-02_14-06_reportfinal.m4a", std::string("said things"));
    memo(voice / "2025-03-02_14-07_hidden.m4a");
    memo(voice / "2025-03-02_14-08_folder.m4a");
    memo(voice / "2025-03-02_14-09_linked.m4a");
    memo(voice / "2025-03-02_14-10_talk.mp3");
    memo(voice / "2025-03-02_14-04.m4a");
    // Minutes alone make a memo "done", while a transcript alone makes it "transcribed".
    put(voice / "2025-03-02_14-07_hidden.minutes.md", "# minutes");  // done without a transcript
    // A summary sets only its own flag: this memo stays "raw" with has_summary true.
    put(voice / "2025-03-02_14-05_report.summary.md", "## Action items\n- [ ] a\n");
    memo(ws / ".corvane-voice/undated.m4a");

    auto rows = recordings_list_sync(ws.path().string());
    ASSERT_TRUE(rows) << rows.error();
    struct Expect {
        std::string_view filename, label;
        std::optional<std::string_view> source;
        std::string_view status;
        bool summary;
    };
    // Newest first by the stamp in the name, not by when the files were made: the 14-04 memo is
    // written after the 14-10 one but comes later here. A name without a stamp goes last and has
    // an empty label. Only .m4a is cut from a label, so the mp3 keeps its extension.
    const Expect expected[] = {
        {"2025-03-02_14-10_talk.mp3", "talk.mp3", std::nullopt, "raw", false},
        {"2025-03-02_14-09_linked.m4a", "linked", std::nullopt, "raw", false},
        {"2025-03-02_14-08_folder.m4a", "folder", std::nullopt, "raw", false},
        {"2025-03-02_14-07_hidden.m4a", "hidden", std::nullopt, "done", false},
        {"2025-03-02_14-06_reportfinal.m4a", "reportfinal", "report final.pdf", "transcribed", false},
        {"2025-03-02_14-05_report.m4a", "report", "report.pdf", "raw", true},
        {"2025-03-02_14-04.m4a", "", std::nullopt, "raw", false},
        {"undated.m4a", "", std::nullopt, "raw", false},
    };
    ASSERT_EQ(rows->size(), std::size(expected));
    for (size_t i = 0; i < rows->size(); ++i) {
        const auto& row = (*rows)[i];
        const auto& want = expected[i];
        EXPECT_EQ(row.filename, want.filename) << i;
        EXPECT_EQ(row.label, want.label) << want.filename;
        EXPECT_EQ(row.source_file, want.source ? std::optional<std::string>(*want.source) : std::nullopt)
            << want.filename;
        EXPECT_EQ(row.status, want.status) << want.filename;
        EXPECT_EQ(row.has_summary, want.summary) << want.filename;
        EXPECT_FALSE(row.duration_sec) << want.filename;  // the fixtures are no audio
    }
    // Row 4 is the reportfinal memo, the one written with a transcript.
    EXPECT_EQ((*rows)[4].transcript_preview, "said things");

    // The index: pretty, keys in their order, paths relative to the root, no final newline.
    const std::string index = read(ws / ".corvane/recordings.index.json");
    EXPECT_NE(index.back(), '\n');
    auto parsed = parse_strict(index);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["schema_version"], 1);
    EXPECT_EQ((*parsed)["writer"], "hub");
    // The index keeps the order of the list, so entry 7 is the undated memo and entry 0 the mp3.
    ASSERT_EQ((*parsed)["recordings"].size(), rows->size());
    EXPECT_EQ((*parsed)["recordings"][7]["rel_path"], ".corvane-voice/undated.m4a");
    EXPECT_EQ((*parsed)["recordings"][0]["rel_path"], "docs/.corvane-voice/2025-03-02_14-10_talk.mp3");
    EXPECT_NE(index.find("\"status\": \"raw\",\n      \"has_transcript\": false"), std::string::npos) << index;
    // An unknown duration is left out of the index altogether, not written as null.
    EXPECT_EQ(index.find("duration_sec"), std::string::npos);
    EXPECT_EQ(index.find(".tmp"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(ws / ".corvane"))
        EXPECT_EQ(entry.path().filename(), "recordings.index.json");  // no temporary file left

    auto manifest = recordings_manifest_read(ws.path().string());
    ASSERT_TRUE(manifest);
    // Reading the manifest gives the file's content as it was stored, with no new scan needed.
    EXPECT_EQ(*manifest, *parsed);
}

TEST(RecordingsLibrary, IndexTextShape) {
    BerlinTime tz;
    // The time is passed in, which lets the whole text be compared. An empty list must be written
    // as [] on one line.
    const std::string empty = manifest_text("/w", {}, std::chrono::sys_seconds{std::chrono::seconds(1740816900)});
    EXPECT_EQ(empty,
              "{\n  \"schema_version\": 1,\n  \"updated_at\": \"2025-03-01T09:15:00+01:00\",\n  \"writer\": \"hub\",\n"
              "  \"recordings\": []\n}");
    RecordingEntry row;
    // This path is outside the root "/w", so no relative path exists and the bare file name is
    // used.
    row.path = "/elsewhere/a.m4a";
    row.filename = "a.m4a";
    row.duration_sec = 1.5;
    row.status = "raw";
    const std::string one = manifest_text("/w", {row}, std::chrono::sys_seconds{std::chrono::seconds(1740816900)});
    EXPECT_NE(one.find("\"rel_path\": \"a.m4a\""), std::string::npos) << one;
    // A known duration has its place directly before the status.
    EXPECT_NE(one.find("\"duration_sec\": 1.5,\n      \"status\""), std::string::npos) << one;
    EXPECT_EQ(rel_path_of("/w", "/w/x/.corvane-voice/b.m4a"), "x/.corvane-voice/b.m4a");
    // A trailing slash on the root must not change the result or leave a slash at its front.
    EXPECT_EQ(rel_path_of("/w/", "/w/.corvane-voice/b.m4a"), ".corvane-voice/b.m4a");
}

TEST(RecordingsLibrary, AFailedIndexWriteStillAnswersTheList) {
    corvane::testing::TempDir ws("rec-noindex");
    memo(ws / ".corvane-voice/2025-03-02_14-05_a.m4a");
    // A plain file named .corvane keeps the index folder from being made, so the write has to
    // fail.
    put(ws / ".corvane", "a file where the folder would be");
    auto rows = recordings_list_sync(ws.path().string());
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 1u);
    // Unlike the failed index write, a root that is not there is an error, so the caller can tell
    // it from a workspace without memos.
    auto missing = recordings_list_sync((ws / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "not answering: " + (ws / "nope").string());
}

TEST(RecordingsLibrary, ManifestRead) {
    corvane::testing::TempDir ws("rec-manifest");
    // A workspace that was never listed has no index. That is a success holding null, not an
    // error.
    auto none = recordings_manifest_read(ws.path().string());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
    // Content that is valid JSON is handed on as it is, even when it lacks the shape of an index.
    // Only text that does not parse is an error.
    put(ws / ".corvane/recordings.index.json", "[1, 2]");
    EXPECT_EQ(*recordings_manifest_read(ws.path().string()), json::array({1, 2}));
    put(ws / ".corvane/recordings.index.json", "{broken");
    auto broken = recordings_manifest_read(ws.path().string());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("parse manifest: ", 0), 0u) << broken.error();
}

TEST(RecordingsLibrary, DetailReadsWhatWasMade) {
    corvane::testing::TempDir ws("rec-detail");
    const auto voice = ws / ".corvane-voice";
    // Details accept the extension in capitals, which deleting and moving do not.
    memo(voice / "a.M4A");
    auto empty = recording_detail((voice / "a.M4A").string());
    ASSERT_TRUE(empty) << empty.error();
    // Parts that were not made are left out of the record, so a memo with no sidecars gives an
    // empty object.
    EXPECT_EQ(dump_record(*empty), "{}");

    memo(voice / "b.m4a", std::string("words"));
    put(voice / "b.minutes.md", "# m");
    put(voice / "b.summary.md", "\xff\xfe");  // not UTF-8: absent
    // The digest is returned as text and not parsed, so even malformed JSON comes back unchanged.
    put(voice / "b.digest.json", "{not parsed}");
    auto detail = recording_detail((voice / "b.m4a").string());
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->transcript->text, "words");
    EXPECT_EQ(detail->minutes_md, "# m");
    EXPECT_FALSE(detail->summary_md);
    EXPECT_EQ(detail->digest_json, "{not parsed}");

    // Refused in turn for lying outside a memo folder, for a wrong extension, and for being a bare
    // name with no folder at all.
    for (const auto& refused : {(ws / "other/a.m4a").string(), (voice / "a.txt").string(), std::string("a.m4a")}) {
        auto answer = recording_detail(refused);
        ASSERT_FALSE(answer) << refused;
        EXPECT_EQ(answer.error(), "recording_detail: path must be a .m4a inside a .corvane-voice/ folder");
    }
}

TEST(RecordingsLibrary, DeleteKeepsDigestAndMarks) {
    corvane::testing::TempDir ws("rec-delete");
    const auto voice = ws / ".corvane-voice";
    // Makes a memo with its transcript and the four other sidecars, six files for each stem.
    const auto all = [&](const std::string& stem) {
        memo(voice / (stem + ".m4a"), std::string("t"));
        for (const auto& suffix : {".minutes.md", ".summary.md", ".digest.json", ".marks.json"})
            put(voice / (stem + suffix));
    };
    // Lists the suffixes still on disk in the fixed order below, so the answers can be compared
    // without sorting.
    const auto present = [&](const std::string& stem) {
        std::vector<std::string> out;
        for (const auto& suffix :
             {".m4a", ".m4a.transcript.json", ".minutes.md", ".summary.md", ".digest.json", ".marks.json"})
            if (fs::exists(voice / (stem + suffix))) out.push_back(suffix);
        return out;
    };
    using V = std::vector<std::string>;
    all("a");
    // With the flag false only the audio goes. With it true the transcript, minutes and summary go
    // as well, but the digest and marks stay in both cases.
    ASSERT_TRUE(recording_delete((voice / "a.m4a").string(), false));
    EXPECT_EQ(present("a"), (V{".m4a.transcript.json", ".minutes.md", ".summary.md", ".digest.json", ".marks.json"}));
    // The memo is gone already: no error, and the derived files still go.
    ASSERT_TRUE(recording_delete((voice / "a.m4a").string(), true));
    EXPECT_EQ(present("a"), (V{".digest.json", ".marks.json"}));

    // Deleting takes only a lower-case .m4a, and the folder name must match as a whole:
    // ".corvane-voicex" merely begins like a memo folder and is refused.
    for (const auto& refused : {(voice / "a.M4A").string(), (voice / "a.mp3").string(), (ws / "a.m4a").string(),
                                (ws / "x/.corvane-voicex/a.m4a").string()}) {
        auto answer = recording_delete(refused, true);
        ASSERT_FALSE(answer) << refused;
        EXPECT_EQ(answer.error(), "refusing to delete: not a recording under .corvane-voice/");
    }
}

TEST(RecordingsLibrary, SearchByLabelAndTranscript) {
    corvane::testing::TempDir ws("rec-find");
    const auto voice = ws / ".corvane-voice";
    memo(voice / "2025-03-02_14-05_Budget.m4a");
    memo(voice / "2025-03-02_14-06_other.m4a", std::string("the BUDGET was discussed"));
    memo(voice / "2025-03-02_14-07_third.m4a", std::string("nothing"));
    const auto root = ws.path();
    // Keeps the hits in the order they were given, since the order is part of what is checked.
    auto labels = [&](std::string_view q, std::uint32_t limit) {
        auto hits = search_recordings(root, q, limit);
        EXPECT_TRUE(hits) << hits.error();
        std::vector<std::string> out;
        for (const auto& h : *hits) out.push_back(h["label"]);
        return out;
    };
    using V = std::vector<std::string>;
    // The query is trimmed and letter case is ignored. "Budget" matches by its label and "other"
    // by its transcript, and the newer memo comes first.
    EXPECT_EQ(labels(" budget ", 10), (V{"other", "Budget"}));
    // A blank query matches every memo, so the limit of 2 leaves the two newest.
    EXPECT_EQ(labels("  ", 2), (V{"third", "other"}));
    // Removing the index first shows that the search itself writes it: a limit of 0 gives no hits
    // but the scan still runs.
    fs::remove(ws / ".corvane/recordings.index.json");
    EXPECT_EQ(labels("budget", 0), V{});
    EXPECT_TRUE(fs::exists(ws / ".corvane/recordings.index.json"));  // rewritten all the same

    auto hits = search_recordings(root, "other", 10);
    ASSERT_TRUE(hits && hits->size() == 1);
    // The date is copied from the hit, so this checks the other values and the exact set and order
    // of keys. An unknown duration is null here, whereas the index leaves it out.
    EXPECT_EQ((*hits)[0].dump(),
              R"({"date_ms":)" + std::to_string((*hits)[0]["date_ms"].get<std::uint64_t>()) +
                  R"(,"duration_sec":null,"label":"other","rel_path":".corvane-voice/2025-03-02_14-06_other.m4a","snippet":"the BUDGET was discussed","status":"transcribed"})");
}

TEST(RecordingsLibrary, DurationsAndStampsFromRealFiles) {
    CORVANE_NEEDS("ffmpeg");
    CORVANE_NEEDS("ffprobe");
    BerlinTime tz;
    corvane::testing::TempDir ws("rec-probe");
    const auto memo_path = ws / ".corvane-voice/2025-03-02_14-05_tone.m4a";
    fs::create_directories(memo_path.parent_path());
    ProcessOptions make;
    make.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                 "-c:a", "aac", memo_path.string()};
    make.timeout = std::chrono::seconds(60);
    auto made = run_process(make);
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
    auto duration = probe_duration_sec(memo_path);
    ASSERT_TRUE(duration);
    // AAC stores sound in whole frames, so the length can differ slightly from the two seconds
    // asked for.
    EXPECT_NEAR(*duration, 2.0, 0.1);
    EXPECT_FALSE(probe_duration_sec(ws / "missing.m4a"));

    auto rows = recordings_list_sync(ws.path().string());
    ASSERT_TRUE(rows && rows->size() == 1);
    ASSERT_TRUE((*rows)[0].duration_sec);
    EXPECT_NEAR(*(*rows)[0].duration_sec, 2.0, 0.1);

    struct utimbuf times {1740816900, 1740816900};
    ASSERT_EQ(::utime(memo_path.c_str(), &times), 0);
    EXPECT_EQ(source_mtime_stamp(memo_path), "2025-03-01_09-15");
    // A file whose time cannot be read gets the current time. That value cannot be foretold, so
    // only its length is checked: ten characters of date, an underscore and five of time.
    EXPECT_EQ(source_mtime_stamp(ws / "missing").size(), 16u);  // now, same shape
}

TEST(RecordingsLibrary, NoFfprobeNoDurations) {
    corvane::testing::TempDir ws("rec-noprobe");
    corvane::testing::TempDir empty_bin("rec-bin");
    // PATH is replaced, not extended, so an ffprobe installed on the machine cannot be found.
    corvane::testing::ScopedEnv path("PATH", empty_bin.path().string());
    const auto memo_path = ws / ".corvane-voice/2025-03-02_14-05_a.m4a";
    memo(memo_path);
    EXPECT_FALSE(probe_duration_sec(memo_path));
}

TEST(RecordingsLibrary, AHungProbeIsEndedWithWhatItStarted) {
    // An ffprobe stuck on its file, with a child of its own: it answers nothing within the limit,
    // and the whole group is ended, so neither keeps the list waiting.
    corvane::testing::TempDir ws("rec-hung-probe");
    corvane::testing::TempDir bin("rec-hung-bin");
    // The script starts a long sleep, writes that child's process number to a file and waits.
    // Ending the script alone would leave the sleep running, which is what the check on the child
    // would catch.
    put(bin / "ffprobe",
        "#!/bin/sh\n"
        "sleep 600 &\n"
        "echo $! > \"$HUNG_DIR/child\"\n"
        "wait\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    corvane::testing::ScopedEnv env;
    env.set("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.set("HUNG_DIR", bin.path().string());
    const auto memo_path = ws / ".corvane-voice/2025-03-02_14-05_a.m4a";
    memo(memo_path);

    // A limit generous enough for the script to start its child on a busy machine.
    EXPECT_FALSE(probe_duration_sec(memo_path, std::chrono::seconds(5)));
    auto pid_text = read_file_bytes(bin / "child");
    ASSERT_TRUE(pid_text) << "the probe never started its child";
    // stol stops at the newline that echo wrote after the number.
    const pid_t child = static_cast<pid_t>(std::stol(*pid_text));
    // The child was killed with the probe's group; it is gone once its new parent reaps it.
    auto alive = [&] {
        // The line reads like "1234 (sleep) S 1", with the state two characters after the closing
        // bracket. The last bracket is sought because a process name may itself contain one. A
        // missing file means the process is gone, and Z means it has ended but is not yet reaped,
        // so both count as not alive.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    // Killing and reaping take a moment after the probe returns, so this waits up to a minute and
    // stops as soon as the child is gone.
    for (int i = 0; i < 1200 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive()) << "the probe's child outlived it";
}

TEST(RecordingsLibrary, SidecarsLinkedElsewhereAreNotRead) {
    // A memo folder that came with a checkout can carry sidecar names linked to files outside
    // the workspace; what the library, the search and placement read stays the workspace's own.
    forget_dir_verdicts();
    corvane::testing::TempDir outside("rec-outside");
    corvane::testing::TempDir ws("rec-linked");
    voice::VoiceTranscript secret;
    // The word "secret" occurs only in this outside transcript, so a hit for it would prove that a
    // link was followed.
    secret.text = "secret words from elsewhere";
    put(outside / "t.json", *voice::encode_transcript(secret));
    put(outside / "notes.md", "## Action items\n- [ ] leaked item\n");
    put(ws / "doc.md", "# Doc\n");
    const auto voice_dir = ws / ".corvane-voice";
    memo(voice_dir / "2025-03-01_09-15_doc.m4a");
    const fs::path memo_path = voice_dir / "2025-03-01_09-15_doc.m4a";
    fs::create_symlink(outside / "t.json", voice::transcript_path_for_m4a(memo_path));
    fs::create_symlink(outside / "notes.md", voice_dir / "2025-03-01_09-15_doc.minutes.md");
    fs::create_symlink(outside / "notes.md", voice_dir / "2025-03-01_09-15_doc.summary.md");
    fs::create_symlink(outside / "notes.md", voice_dir / "2025-03-01_09-15_doc.srt");

    auto hits = voice_search(ws.path().string(), "secret");
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->empty());
    auto groups = voice_workspace_all(ws.path().string());
    ASSERT_TRUE(groups) << groups.error();
    // The memo itself is still listed; only the linked transcript's preview is missing.
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_FALSE((*groups)[0].memos[0].transcript_preview);
    auto detail = recording_detail(memo_path.string());
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_FALSE(detail->transcript);
    EXPECT_FALSE(detail->minutes_md);
    EXPECT_FALSE(detail->summary_md);
    auto found = search_recordings(ws.path(), "secret", 10);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty());
    // Both the linked minutes and the linked summary lead to a file with one open item, so reading
    // either would make this list non-empty.
    auto items = recordings_action_items(ws.path().string());
    ASSERT_TRUE(items) << items.error();
    EXPECT_TRUE(items->empty());
    // A linked transcript counts as none at all, so placing the memo beside its document is
    // refused as for one never transcribed.
    auto placed = place_beside(memo_path.string(), (ws / "doc.md").string());
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "this recording has not been transcribed yet");

    // The same files, copied in as the workspace's own, are read.
    for (const auto& name : {std::string("2025-03-01_09-15_doc.m4a.transcript.json"),
                             std::string("2025-03-01_09-15_doc.summary.md")}) {
        // The target has to be read before the link is removed, and the link must be gone before
        // the copy, so that a regular file takes its name.
        const auto target = fs::read_symlink(voice_dir / name);
        fs::remove(voice_dir / name);
        fs::copy_file(target, voice_dir / name);
    }
    hits = voice_search(ws.path().string(), "secret");
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 1u);
    items = recordings_action_items(ws.path().string());
    ASSERT_TRUE(items);
    // The minutes are still a link to the same text, so the single item comes from the copied
    // summary.
    EXPECT_EQ(items->size(), 1u);
}

}  // namespace
}  // namespace corvane::recordings
