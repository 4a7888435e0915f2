/*
 * Checks the walk that finds voice memos and notes below a workspace, the search over transcripts,
 * and the guard that runs one scan at a time. A `ScanEnvironment` carries the outside world into
 * the walk (mount points, clock, folder probe, folder listing), so the tests replace single parts
 * of it to act out network mounts and hung volumes. Whether a root folder answers is remembered
 * between calls for the whole process; tests that depend on it call `forget_dir_verdicts` first.
 * The `ScanOnce` tests hold work back with a promise, and must release it before their locals go
 * away.
 */
#include "features/recordings/scan.h"

#include "core/text.h"
#include "tests/features/recordings/fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;

// The default environment with an empty mount table, so that results do not depend on what the
// machine running the tests has mounted. Everything else stays real, including the probe and the
// clock.
ScanEnvironment no_mounts() {
    ScanEnvironment env = default_scan_environment();
    env.mount_points = [] { return files::MountPointSet(); };
    return env;
}

TEST(VoiceScan, FindsMemosBesideDocumentsWithTimeLabelAndPreview) {
    BerlinTime tz;
    corvane::testing::TempDir ws("rec-scan");
    memo(ws / "docs/.corvane-voice/2025-03-01_09-15_report.m4a", std::string("hello budget"));
    memo(ws / "docs/.corvane-voice/2025-03-01_09-16_report.m4a");
    memo(ws / "docs/.corvane-voice/memo.m4a");
    put(ws / "docs/.corvane-voice/2025-03-01_09-17_report.aac");
    memo(ws / "docs/.corvane-voice/x.WAV");

    auto entries = voice_workspace_all(ws.path().string(), std::nullopt, no_mounts());
    ASSERT_TRUE(entries) << entries.error();
    // Five files give two groups, one for each label in the folder. The `.aac` file is no memo,
    // while `x.WAV` counts in spite of its capitals.
    ASSERT_EQ(entries->size(), 2u);
    // The order of the groups is not part of the check, so each is picked by its label.
    const auto& report = (*entries)[0].source_file_stem == "report" ? (*entries)[0] : (*entries)[1];
    const auto& empty = (*entries)[0].source_file_stem == "report" ? (*entries)[1] : (*entries)[0];
    EXPECT_EQ(report.voice_dir, (ws / "docs/.corvane-voice").string());
    ASSERT_EQ(report.memos.size(), 2u);
    EXPECT_EQ(report.memos[0].filename, "2025-03-01_09-16_report.m4a");  // newest first
    EXPECT_EQ(report.memos[1].created_at_ms, 1740816900000u);
    EXPECT_TRUE(report.memos[1].has_transcript);
    EXPECT_EQ(report.memos[1].transcript_preview, "hello budget");
    EXPECT_FALSE(report.memos[0].has_transcript);
    EXPECT_FALSE(report.memos[0].transcript_preview);
    EXPECT_EQ(report.memos[0].size_bytes, 5u);
    ASSERT_EQ(empty.memos.size(), 2u);  // memo.m4a and x.WAV, both without a time
    EXPECT_EQ(empty.memos[0].created_at_ms, 0u);

    // A missing preview leaves its key out of the record instead of writing null, and `path` is
    // written before `filename`.
    const auto json_text = dump_record(report.memos[0]);
    EXPECT_EQ(json_text.find("transcript_preview"), std::string::npos);
    EXPECT_LT(json_text.find("\"path\""), json_text.find("\"filename\""));
}

// Memos come newest first, the reverse of the order written here: index 0 is 09-13, whose sidecar
// has a language but nothing else, 1 is 09-12 with broken JSON, 2 has 201 letters and 3 has 200.
TEST(VoiceScan, PreviewsAndBrokenSidecars) {
    corvane::testing::TempDir ws("rec-preview");
    const auto dir = ws / ".corvane-voice";
    memo(dir / "2025-03-01_09-10_a.m4a", std::string(200, 'a'));
    memo(dir / "2025-03-01_09-11_a.m4a", std::string(201, 'b'));
    memo(dir / "2025-03-01_09-12_a.m4a");
    put(voice::transcript_path_for_m4a(dir / "2025-03-01_09-12_a.m4a"), "{not json");
    memo(dir / "2025-03-01_09-13_a.m4a");
    put(voice::transcript_path_for_m4a(dir / "2025-03-01_09-13_a.m4a"), R"({"language":"en"})");

    auto entries = voice_workspace_all(ws.path().string(), std::nullopt, no_mounts());
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    const auto& memos = (*entries)[0].memos;
    ASSERT_EQ(memos.size(), 4u);
    // `has_transcript` says only that a sidecar is there; a preview also needs one that can be
    // read.
    for (size_t i : {0, 1}) {
        EXPECT_TRUE(memos[i].has_transcript) << i;
        EXPECT_FALSE(memos[i].transcript_preview) << i;
    }
    // The limit is 200 characters: 201 are cut and marked with an ellipsis, exactly 200 are shown
    // whole and unmarked.
    EXPECT_EQ(memos[2].transcript_preview, std::string(200, 'b') + "…");
    EXPECT_EQ(memos[3].transcript_preview, std::string(200, 'a'));
    // A memo whose sidecar does not read is never a search hit.
    auto hits = voice_search(ws.path().string(), "language", std::nullopt, no_mounts());
    ASSERT_TRUE(hits);
    EXPECT_TRUE(hits->empty());
}

TEST(VoiceScan, WalkRules) {
    corvane::testing::TempDir ws("rec-walk");
    // Labels each memo with the last part of its folder, so the set of labels found tells which
    // folders the walk entered.
    const auto m = [&](const std::string& folder) { memo(ws / folder / ".corvane-voice" / ("2025-03-01_09-15_" + fs::path(folder).filename().string() + ".m4a")); };
    std::string deep8, deep9;
    for (int i = 1; i <= 8; ++i) deep8 += "d" + std::to_string(i) + "/";
    // Without the trailing slash `filename()` gives "d8"; with it the label would be empty.
    deep8.pop_back();
    deep9 = deep8 + "/d9";
    m("top");
    m(deep8);
    m(deep9);
    m("node_modules/pkg");
    m("build");
    m(".hidden");
    m(".corvane");
    m(".corvane-notes");
    m("a/.git");
    memo(ws / "sub/.corvane-voice/inner/2025-03-01_09-15_inner.m4a");  // below a memo folder
    fs::create_directories(ws / "elsewhere/linked/.corvane-voice");
    memo(ws / "elsewhere/linked/.corvane-voice/2025-03-01_09-15_linked.m4a");
    // A second way to the same memo, through a folder that is itself walked.
    fs::create_directory_symlink(ws / "elsewhere/linked", ws / "top/link");
    m("share");

    // Runs one scan and reduces it to its labels. Being a set, it does not show whether a label
    // was found more than once.
    auto labels = [&](std::optional<unsigned> depth, const ScanEnvironment& env) {
        std::set<std::string> out;
        auto entries = voice_workspace_all(ws.path().string(), depth, env);
        EXPECT_TRUE(entries) << entries.error();
        if (entries)
            for (const auto& e : *entries) out.insert(e.source_file_stem);
        return out;
    };
    // By default the walk goes eight folders down, so `d8` is found and `d9` is not.
    // `node_modules`, `build`, `.hidden` and `.git` are not entered, nor are folders inside a memo
    // folder, while `.corvane` and `.corvane-notes` are walked like ordinary ones.
    EXPECT_EQ(labels(std::nullopt, no_mounts()),
              (std::set<std::string>{"top", "d8", ".corvane", ".corvane-notes", "share", "linked"}));
    // Depth 0 looks at the root alone, which has no memo folder of its own here. Depth 1 adds its
    // direct children; `linked` lies two down and is missing.
    EXPECT_EQ(labels(0u, no_mounts()), std::set<std::string>{});
    EXPECT_EQ(labels(1u, no_mounts()), (std::set<std::string>{"top", ".corvane", ".corvane-notes", "share"}));

    // "linked" is found only through its real folder, never through the link.
    auto entries = voice_workspace_all(ws.path().string(), std::nullopt, no_mounts());
    // The set of labels would hide a second find through the link, so the paths are checked.
    for (const auto& e : *entries) EXPECT_EQ(e.voice_dir.find("/top/link"), std::string::npos) << e.voice_dir;

    // The mount point is given with a trailing slash and must still match the folder. Only that
    // branch is left out; its neighbour `top` is still listed.
    ScanEnvironment mounted = no_mounts();
    mounted.mount_points = [&] {
        files::MountPointSet set;
        set.insert((ws / "share").string() + "/");
        return set;
    };
    EXPECT_EQ(labels(std::nullopt, mounted).count("share"), 0u);
    EXPECT_EQ(labels(std::nullopt, mounted).count("top"), 1u);

    // A root that is itself a network mount point lists nothing, without an error.
    ScanEnvironment root_mounted = no_mounts();
    root_mounted.mount_points = [&] {
        files::MountPointSet set;
        set.insert(ws.path().string());
        return set;
    };
    EXPECT_EQ(labels(std::nullopt, root_mounted), std::set<std::string>{});
}

TEST(VoiceScan, NamesThatAreNotUtf8) {
    corvane::testing::TempDir ws("rec-bytes");
    memo(ws / "\xff\xfe/.corvane-voice/2025-03-01_09-15_inner.m4a");  // a folder is walked
    memo(ws / ".corvane-voice/\xff.m4a");                            // a memo is skipped
    memo(ws / ".corvane-voice/2025-03-01_09-15_ok.m4a");
    put(ws / ".corvane-notes/\xff-1.txt");
    // Names on disk are bytes. A folder name that is not UTF-8 is still entered, because the memos
    // below it may be fine, and its path is turned into valid text for the result. A memo or note
    // whose own name is not UTF-8 is left out.
    auto entries = voice_workspace_all(ws.path().string(), std::nullopt, no_mounts());
    ASSERT_TRUE(entries) << entries.error();
    std::set<std::string> labels;
    for (const auto& e : *entries) {
        labels.insert(e.source_file_stem);
        for (const auto& m : e.memos) EXPECT_TRUE(is_valid_utf8(m.path)) << m.path;  // reported as text
    }
    EXPECT_EQ(labels, (std::set<std::string>{"inner", "ok"}));
    auto notes = notes_workspace_all(ws.path().string(), std::nullopt, no_mounts());
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->empty());
    // Listing a single folder follows the same rule: only the memo with the readable name is
    // counted.
    auto listed = voice_list_for_dir(ws.path().string());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

// A clock the test moves by hand, so the age of a verdict is never a matter of waiting.
struct SteppedClock {
    // The starting point has no meaning; only the distance between two readings matters.
    std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
    // The environment keeps a pointer to this clock, so the clock must outlive it and must not be
    // moved. Changing `at` afterwards is seen at the next reading.
    void attach(ScanEnvironment& env) {
        env.now = [this] { return at; };
    }
};

TEST(VoiceScan, RootProbeAndFolderChecks) {
    corvane::testing::TempDir ws("rec-root");
    // A verdict left by an earlier test would otherwise answer in place of the probe.
    forget_dir_verdicts();
    SteppedClock clock;
    ScanEnvironment env = no_mounts();
    clock.attach(env);
    const std::string missing = (ws / "later").string();
    auto first = voice_workspace_all(missing, std::nullopt, env);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "not answering: " + missing);
    // A root that was missing is taken at its word for half a minute, then scanned once it
    // exists: a drive that was briefly away needs no restart.
    fs::create_directories(ws / "later");
    // One second short of the limit: the folder exists by now, yet the old verdict still stands.
    clock.at += std::chrono::seconds(29);
    auto still = voice_workspace_all(missing, std::nullopt, env);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error(), "not answering: " + missing);
    // Exactly 30 seconds after the first look the verdict has run out, and the folder is probed
    // again.
    clock.at += std::chrono::seconds(1);
    EXPECT_TRUE(voice_workspace_all(missing, std::nullopt, env));
    // A root remembered as answering that is no folder any more.
    fs::remove(ws / "later");
    // The root is still remembered as answering, so the scan gets past that step and stops at the
    // separate check that it is a folder. That is why the error differs from the one above.
    put(ws / "later", "file");
    auto file_root = voice_workspace_all(missing + "/", std::nullopt, env);
    ASSERT_FALSE(file_root);
    // The error repeats the root as the caller wrote it, with its slash.
    EXPECT_EQ(file_root.error(), "not a directory: " + missing + "/");
    auto notes = notes_workspace_all(missing, std::nullopt, env);
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error(), "not a directory: " + missing);
}

TEST(VoiceScan, NotAnsweringIsKeptHalfAMinuteAndAnsweringForGood) {
    corvane::testing::TempDir ws("rec-stuck");
    forget_dir_verdicts();
    SteppedClock clock;
    ScanEnvironment stuck = no_mounts();
    clock.attach(stuck);
    int probes = 0;
    bool volume_back = false;
    // Stands in for the volume: it counts how often it is asked, checks the time allowed and
    // answers whatever `volume_back` says at that moment.
    stuck.probe = [&](const fs::path&, std::chrono::milliseconds limit) {
        ++probes;
        EXPECT_EQ(limit, std::chrono::milliseconds(700));
        return volume_back;
    };
    const std::string hung = (ws / "hung").string();
    // The folder really exists, so the scan at the end can list it once the verdict lets it
    // through.
    fs::create_directories(hung);
    // Steps of the clock after the first verdict, whether the probe runs again, and the answer.
    struct Step {
        // Counted from the step before, not from the start.
        std::chrono::seconds advance;
        bool back;
        bool probed;
        bool answers;
        std::string spelling;
    };
    // The steps build on each other and cannot be reordered. In seconds from the first look they
    // fall at 0, 10, 29, 30, 59, 60 and 3660. The probe runs at 0, 30 and 60: a silent verdict
    // lasts 30 seconds from its own probe and is not extended by the questions asked in between.
    const Step steps[] = {
        {std::chrono::seconds(0), false, true, false, hung},           // first look: probed, silent
        {std::chrono::seconds(10), true, false, false, hung},          // kept: no probe though it is back
        {std::chrono::seconds(19), true, false, false, hung + "//"},   // same folder, other spelling
        {std::chrono::seconds(1), false, true, false, hung},           // 30 s on: probed again, still away
        {std::chrono::seconds(29), true, false, false, hung},          // the new verdict is kept anew
        {std::chrono::seconds(1), true, true, true, hung},             // aged out: probed, answers
        {std::chrono::seconds(3600), false, false, true, hung + "/"},  // an answer is kept for good
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        clock.at += step.advance;
        volume_back = step.back;
        const int before = probes;
        EXPECT_EQ(dir_answers(step.spelling, stuck), step.answers) << "step " << i;
        // The probe count shows whether the answer was remembered or new, which the answer alone
        // cannot tell.
        EXPECT_EQ(probes - before, step.probed ? 1 : 0) << "step " << i;
    }
    // `volume_back` is false since the last step, so this scan succeeds only because the good
    // verdict is remembered.
    auto scan = voice_workspace_all(hung, std::nullopt, stuck);
    EXPECT_TRUE(scan) << scan.error();

    // forget_dir_verdicts drops both kinds.
    forget_dir_verdicts();
    volume_back = false;
    // The good verdict is gone, so the probe is asked and says no. The clock does not move before
    // the next question, so the yes that follows depends on the second call to forget.
    EXPECT_FALSE(dir_answers(hung, stuck));
    forget_dir_verdicts();
    volume_back = true;
    EXPECT_TRUE(dir_answers(hung, stuck));
}

TEST(VoiceScan, DefaultProbeAnswersForFoldersOnly) {
    // The default probe reads the folder's status on a thread of its own, bounded; a stuck volume
    // is not available here (the bound itself is files::stat_with_timeout's, tested there).
    forget_dir_verdicts();
    corvane::testing::TempDir ws("rec-probe");
    // Calls the probe directly, so no remembered verdict takes part.
    EXPECT_TRUE(default_scan_environment().probe(ws.path(), std::chrono::milliseconds(700)));
    EXPECT_FALSE(default_scan_environment().probe(ws / "gone", std::chrono::milliseconds(700)));
    put(ws / "file");
    EXPECT_FALSE(default_scan_environment().probe(ws / "file", std::chrono::milliseconds(700)));
}

TEST(NotesScan, GroupsNotesByLabelNewestFirst) {
    corvane::testing::TempDir ws("rec-notes");
    const auto dir = ws / "doc/.corvane-notes";
    put(dir / "report-1740816900123.txt");
    put(dir / "report-1740816900999.txt");
    put(dir / "a-b-c.txt");
    put(dir / "x-.txt");
    put(dir / "-5.txt");
    // Notes need a lower-case `.txt`, unlike memos, where the case of the extension does not
    // matter.
    put(dir / "CAPS.TXT");
    put(dir / ".txt");
    auto entries = notes_workspace_all(ws.path().string(), std::nullopt, no_mounts());
    ASSERT_TRUE(entries) << entries.error();
    std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>> groups;
    for (const auto& e : *entries) {
        EXPECT_EQ(e.notes_dir, dir.string());
        for (const auto& n : e.notes) groups[e.source_file_stem].push_back({n.filename, n.created_at_ms});
    }
    using V = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(groups["report"], (V{{"report-1740816900999.txt", 1740816900999}, {"report-1740816900123.txt", 1740816900123}}));
    EXPECT_EQ(groups["a-b-c"], (V{{"a-b-c.txt", 0}}));
    EXPECT_EQ(groups["x-"], (V{{"x-.txt", 0}}));
    // For `.txt` the whole name is the extension, so its stem is empty and it shares a group with
    // `-5.txt`. Time 5 sorts before time 0.
    EXPECT_EQ(groups[""], (V{{"-5.txt", 5}, {".txt", 0}}));
    // A fifth group would mean that `CAPS.TXT` had been taken in.
    EXPECT_EQ(groups.size(), 4u);
}

TEST(VoiceList, OneFolderByLabel) {
    corvane::testing::TempDir ws("rec-list");
    // No memo folder at all is an empty result, not an error.
    auto none = voice_list_for_dir(ws.path().string());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    memo(ws / ".corvane-voice/2025-03-01_09-15_a.m4a");
    memo(ws / ".corvane-voice/2025-03-01_09-16_a.m4a");
    memo(ws / ".corvane-voice/2025-03-01_09-16.mp3");
    fs::create_directories(ws / ".corvane-voice/folder.wav");  // listed like a file
    auto groups = voice_list_for_dir(ws.path().string());
    ASSERT_TRUE(groups) << groups.error();
    ASSERT_EQ(groups->size(), 2u);
    ASSERT_EQ((*groups)["a"].size(), 2u);
    EXPECT_EQ((*groups)["a"][0].filename, "2025-03-01_09-16_a.m4a");
    // `2025-03-01_09-16.mp3` has nothing after its time and `folder.wav` has no time and a stem
    // too short for a label, so both land under the empty label.
    EXPECT_EQ((*groups)[""].size(), 2u);

    // A memo folder that cannot be listed (as an unprivileged user when the tests run as root).
    fs::permissions(ws.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    // The workspace itself stays readable to others, so the failure comes from the memo folder and
    // not from the way to it.
    fs::permissions(ws / ".corvane-voice", fs::perms::none);
    const std::string answer = corvane::testing::run_unprivileged([&] {
        auto listed = voice_list_for_dir(ws.path().string());
        return listed ? std::string("listed") : listed.error();
    });
    // Opened again before the check, so the folder is accessible whatever the check says.
    fs::permissions(ws / ".corvane-voice", fs::perms::owner_all);
    EXPECT_EQ(answer.rfind("read voice dir: ", 0), 0u) << answer;
}

TEST(VoiceSearch, SnippetWindows) {
    const std::string long_text = std::string(10, 'a') + "NEEDLE" + std::string(984, 'b');
    // The numbers are the byte range of the match, and the window reaches 60 bytes to each side.
    // Here the start would be -50 and is held at 0, so no leading ellipsis appears; the end is 16
    // + 60 = 76.
    EXPECT_EQ(search_snippet(long_text, 10, 16), long_text.substr(0, 76) + "…");
    const std::string middle = std::string(100, 'a') + "X" + std::string(100, 'b');
    EXPECT_EQ(search_snippet(middle, 100, 101), "…" + std::string(60, 'a') + "X" + std::string(60, 'b') + "…");
    const std::string lines = "one\ntwo\nthree";
    EXPECT_EQ(search_snippet(lines, 4, 7), "one two three");
    // Edges inside a three-byte character move outward.
    const std::string hangul = "한" + std::string(58, 'a') + "X" + std::string(59, 'b') + "한" + "c";
    const size_t x = hangul.find('X');
    ASSERT_EQ(x, 61u);  // so the start (1) and the end (122) both fall inside a character
    // The start moves back from 1 to 0 and the end forward from 122 to 124, the end of the second
    // Hangul character. The final "c" is still left out, hence the ellipsis on that side only.
    EXPECT_EQ(search_snippet(hangul, x, x + 1), hangul.substr(0, 124) + "…");
}

TEST(VoiceSearch, FindsTranscriptsCaseFoldedOneHitPerMemo) {
    corvane::testing::TempDir ws("rec-search");
    const auto dir = ws / "doc/.corvane-voice";
    memo(dir / "2025-03-01_09-10_doc.m4a", std::string("budget talk, budget again"));
    memo(dir / "2025-03-01_09-11_doc.m4a", std::string("The BUDGET"));
    memo(dir / "2025-03-01_09-12_doc.m4a", std::string("nothing here"));
    memo(dir / "2025-03-01_09-13_doc.m4a", std::string("Budget first"));
    const auto root = ws.path().string();
    // Returns the HH-MM part of each hit, which follows the 11 characters of "2025-03-01_", so the
    // expected lists show both which memos matched and in what order.
    auto search = [&](std::string_view q, std::optional<std::uint64_t> limit = std::nullopt) {
        auto hits = voice_search(root, q, limit, no_mounts());
        EXPECT_TRUE(hits) << hits.error();
        std::vector<std::string> names;
        for (const auto& h : *hits) names.push_back(h.filename.substr(11, 5));
        return names;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(search("Budget"), (V{"09-13", "09-11", "09-10"}));
    // The leading space is part of what is searched for: "The BUDGET" and "talk, budget again"
    // contain it, while "Budget first" has nothing before the word.
    EXPECT_EQ(search(" budget"), (V{"09-11", "09-10"}));  // the untrimmed needle
    EXPECT_EQ(search("   "), V{});
    EXPECT_EQ(search("budget", 2), (V{"09-13", "09-11"}));
    // A limit of 0 still gives one hit.
    EXPECT_EQ(search("budget", 0), (V{"09-13"}));
    auto hits = voice_search(root, "again", std::nullopt, no_mounts());
    ASSERT_TRUE(hits && hits->size() == 1);
    // The text is shorter than the window on both sides, so it comes back whole and without an
    // ellipsis.
    EXPECT_EQ((*hits)[0].snippet, "budget talk, budget again");
    EXPECT_EQ((*hits)[0].source_file_stem, "doc");
    // A blank query reads nothing, not even a root that does not exist.
    auto blank = voice_search((ws / "missing").string(), " \t", std::nullopt, no_mounts());
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
}

TEST(VoiceSearch, DefaultLimitIsFifty) {
    corvane::testing::TempDir ws("rec-limit");
    // The minutes run from 00 to 54 and are padded to two digits, so each name holds a valid time.
    for (int i = 0; i < 55; ++i)
        memo(ws / fmt::format(".corvane-voice/2025-03-01_09-{:02d}_x.m4a", i), std::string("word"));
    auto hits = voice_search(ws.path().string(), "word", std::nullopt, no_mounts());
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 50u);
}

// The scan guard: one scan per flag, a bounded wait, the flag cleared whenever the work ends.
TEST(ScanOnce, OneScanPerFlagAndABoundedWait) {
    std::atomic<bool> flag{false};
    std::promise<void> release;
    // Shared, so the work can hold its own copy of the future.
    auto released = release.get_future().share();
    std::promise<Result<ordered_json>> first;
    // The work cannot finish before `release` is set, so the 300 ms run out first. The promise
    // takes a single value: the "late" result must be dropped after the timeout, as a second
    // answer would throw.
    scan_once(
        flag,
        [released]() -> Result<ordered_json> {
            released.wait();
            return ordered_json("late");
        },
        [&](Result<ordered_json> r) { first.set_value(std::move(r)); }, std::chrono::milliseconds(300));

    std::promise<Result<ordered_json>> second;
    // Relies on the first call having taken the flag before it returned. This work never runs; the
    // refusal is the whole answer.
    scan_once(
        flag, []() -> Result<ordered_json> { return ordered_json(1); },
        [&](Result<ordered_json> r) { second.set_value(std::move(r)); });
    auto busy = second.get_future().get();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), kScanBusy);

    auto timed_out = first.get_future().get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), kScanSkipped);
    EXPECT_TRUE(flag.load());  // the stuck scan still holds its flag

    std::atomic<bool> other{false};  // another kind of scan is not affected
    std::promise<Result<ordered_json>> third;
    scan_once(
        other, []() -> Result<ordered_json> { return ordered_json(3); },
        [&](Result<ordered_json> r) { third.set_value(std::move(r)); });
    auto other_result = third.get_future().get();
    ASSERT_TRUE(other_result);
    EXPECT_EQ(*other_result, ordered_json(3));

    release.set_value();
    // The flag is cleared by the scan itself once its work ends, some time after the release. The
    // loop waits up to a minute for that instead of relying on one fixed pause.
    for (int i = 0; i < 6000 && flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(flag.load());
}

// An exception from the work reaches the caller as an error prefixed "scan task: ", while an error
// the work returns is passed on unchanged.
TEST(ScanOnce, ThrowingWorkAnswersAndClearsTheFlag) {
    std::atomic<bool> flag{false};
    std::promise<Result<ordered_json>> answer;
    scan_once(
        flag, []() -> Result<ordered_json> { throw std::runtime_error("boom"); },
        [&](Result<ordered_json> r) { answer.set_value(std::move(r)); });
    auto result = answer.get_future().get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "scan task: boom");
    // Read straight after the answer, without waiting: the flag has to be cleared before the
    // callback is called, or a caller that starts the next scan from its answer could be refused.
    EXPECT_FALSE(flag.load());
    std::promise<Result<ordered_json>> again;
    scan_once(
        flag, []() -> Result<ordered_json> { return fail("not a directory: x"); },
        [&](Result<ordered_json> r) { again.set_value(std::move(r)); });
    auto failed = again.get_future().get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "not a directory: x");
}

TEST(ScanOnce, AWorkspaceScanStuckOnAFolderIsSkippedAndKeepsItsFlag) {
    // A memo folder on a volume that hangs as it is listed: the scan's caller is answered when the
    // wait runs out, the next scan of that kind is refused while the first still holds the flag,
    // and once the folder answers the first scan ends and frees it.
    corvane::testing::TempDir ws("rec-hang");
    forget_dir_verdicts();
    memo(ws / "doc/.corvane-voice/2025-03-01_09-15_doc.m4a");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> hung{0};
    ScanEnvironment env = no_mounts();
    // Replaces the folder listing with one that blocks at the memo folder. Other folders are
    // listed for real, so the walk gets that far by itself, and after the release the memo folder
    // is listed for real too.
    env.list_folder = [&, released](const fs::path& folder) -> Result<std::vector<fs::directory_entry>> {
        if (folder.filename() == ".corvane-voice") {
            // Counted before the wait, so the test can see that the scan is stuck here.
            hung.fetch_add(1);
            released.wait();
        }
        std::vector<fs::directory_entry> out;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
        return out;
    };
    std::atomic<bool> flag{false};
    auto scan = [&](std::chrono::milliseconds wait) {
        // The callback may run after this lambda has returned, so the promise is owned jointly
        // with it. A promise cannot be copied, but the pointer to it can.
        auto answer = std::make_shared<std::promise<Result<ordered_json>>>();
        auto future = answer->get_future();
        // The work refers to the test's own `ws` and `env`. It can outlive the answer to its
        // caller, so the test has to see the flag cleared before those go out of scope.
        scan_once(
            flag,
            [&]() -> Result<ordered_json> {
                auto entries = TRY(voice_workspace_all(ws.path().string(), std::nullopt, env));
                return ordered_json(entries.size());
            },
            [answer](Result<ordered_json> r) { answer->set_value(std::move(r)); }, wait);
        return future;
    };
    // The messages are written out here rather than taken from constants, which pins the wording
    // the caller sees.
    auto first = scan(std::chrono::milliseconds(300)).get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "a folder is not answering — skipped");
    // The 300 ms are measured apart from the progress of the walk, so the answer may come before
    // the walk has reached the memo folder. Only after this wait is it certain that the scan hangs
    // there.
    for (int i = 0; i < 6000 && hung.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(hung.load(), 1);  // the walk reached the memo folder and waits there
    // The refusal comes from the held flag, so the 20 seconds allowed are not used up.
    auto second = scan(std::chrono::seconds(20)).get();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "still reading the last one — a folder is not answering");

    release.set_value();
    for (int i = 0; i < 6000 && flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(flag.load());
    // The release stays in force, so the listing no longer blocks. The result is the number of
    // groups, one for the single memo.
    auto third = scan(std::chrono::seconds(60)).get();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(*third, ordered_json(1));
}

}  // namespace
}  // namespace corvane::recordings
