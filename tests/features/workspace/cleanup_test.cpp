/*
 * Builds small workspaces in temporary folders, gives backup copies and lock files chosen ages,
 * runs the sweep and compares its two counts with the names left on disk. The sweep prunes old
 * backup copies and moves stale lock files into a trash folder. Most tests pass a fixed current
 * time so that age limits can be hit exactly, and the last one relies on the real clock. Files are
 * written first and dated afterwards, because writing resets the modification time.
 */
#include "features/workspace/cleanup.h"

#include "tests/features/workspace/workspace_test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::workspace {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed "now" in whole seconds so ages can be set exactly.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    // With the error code, a folder that does not exist gives an empty set instead of throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
    return out;
}

// `count` copies of `file` named "<file>.bak-<n>", the first `age` old and each next one a
// minute older.
void make_copies(const fs::path& dir, const std::string& file, int count, Clock::duration age) {
    for (int i = 0; i < count; ++i) {
        // Higher numbers are older here: with 12 copies aged 1h, bak-1000 is 1h old and bak-1011
        // is 1h11m. The tests thereby show that the file time, not the number in the name, decides
        // which copies are newest.
        auto path = dir / fmt::format("{}.bak-{}", file, 1000 + i);
        write_file(path, "old");
        set_mtime(path, kNow - age - std::chrono::minutes(i));
    }
}

TEST(CleanupSweep, PrunesEachGroupByCountAndAge) {
    struct Case {
        const char* label;
        int copies;
        Clock::duration age;
        uint64_t keep, hours;
        uint64_t pruned;
    };
    // A copy survives only if it is among the newest `keep` and within the retention time. Twelve
    // copies aged 1h to 1h11m lose 12 - 10 = 2 by count, while at 25h all twelve go, the newest
    // ten included. In the last case the hours converted to seconds would exceed 64 bits, and a
    // wrapped limit could prune young copies.
    const Case cases[] = {
        {"twelve young, keep ten", 12, 1h, 10, 24, 2},
        {"twelve older than a day", 12, 25h, 10, 24, 12},
        {"keep none", 5, 1h, 0, 24, 5},
        {"retention zero", 5, 1s, 10, 0, 5},
        {"few and young", 3, 1h, 10, 24, 0},
        {"huge retention never wraps", 3, 1h, 10, UINT64_MAX / 1000, 0},
    };
    for (const auto& c : cases) {
        TempDir ws("corvane-sweep");
        auto backups = ws / ".corvane/file-backup";
        make_copies(backups, "a.md", c.copies, c.age);
        auto report = sweep_workspace_at(ws.path(), CleanupPolicy{c.keep, c.hours, true}, kNow);
        EXPECT_EQ(report.backups_pruned, c.pruned) << c.label;
        EXPECT_EQ(report.locks_quarantined, 0u) << c.label;
        EXPECT_EQ(names_in(backups).size(), static_cast<size_t>(c.copies) - c.pruned) << c.label;
    }
}

TEST(CleanupSweep, KeepsTheNewestCopiesAndStrictAges) {
    TempDir ws("corvane-sweep");
    auto backups = ws / ".corvane/file-backup";
    make_copies(backups, "a.md", 12, 1h);
    // Exactly at the retention limit stays; a moment past it goes.
    write_file(backups / "b.md.bak-1", "x");
    // b, c and d each have a single copy, so the count limit of ten cannot remove them and age
    // alone decides.
    set_mtime(backups / "b.md.bak-1", kNow - 24h);
    write_file(backups / "c.md.bak-1", "x");
    set_mtime(backups / "c.md.bak-1", kNow - 24h - 1ms);
    write_file(backups / "d.md.bak-1", "x");
    set_mtime(backups / "d.md.bak-1", kNow + 1h);  // the future counts as new
    auto report = sweep_workspace_at(ws.path(), CleanupPolicy{}, kNow);
    // Two copies of a.md go by count and c.md's copy goes by age, 1 ms past the limit.
    EXPECT_EQ(report.backups_pruned, 3u);
    auto left = names_in(backups);
    EXPECT_FALSE(left.count("a.md.bak-1010"));  // the two oldest of a.md
    EXPECT_FALSE(left.count("a.md.bak-1011"));
    EXPECT_TRUE(left.count("a.md.bak-1009"));
    EXPECT_TRUE(left.count("b.md.bak-1"));
    EXPECT_FALSE(left.count("c.md.bak-1"));
    EXPECT_TRUE(left.count("d.md.bak-1"));
}

TEST(CleanupSweep, OnlyWellFormedBackupNamesAreCopies) {
    TempDir ws("corvane-sweep");
    auto backups = ws / ".corvane/file-backup";
    // What follows the last ".bak-" must be a number. These have an empty, non-numeric, negative
    // or sign-only ending, a trailing letter, a value too large for 64 bits, or no ".bak-" at all.
    const std::vector<std::string> never_touched = {
        "a.md.bak-", "a.md.bak-abc", "a.md.bak--5", "a.md.bak-+", "a.md.bak-1x", "a.md.bak-99999999999999999999",
        "a.md", "a.md.bak5",
    };
    for (const auto& name : never_touched) write_file(backups / name, "x");
    // The name is well formed, but a folder is not a copy and has to stay.
    fs::create_directories(backups / "dir.bak-1");
    // Real copies: the plus sign is allowed, and the group is everything before the last ".bak-".
    for (const auto& name : {"a.md.bak-+7", "a.md.bak-1.bak-2", "a.md.bak-3"}) write_file(backups / name, "x");
    // Everything is made 48h old, well past the default 24h, so whatever survives does so because
    // of its name or kind and not its age.
    for (const auto& name : names_in(backups)) set_mtime(backups / name, kNow - 48h);

    auto report = sweep_workspace_at(ws.path(), CleanupPolicy{}, kNow);
    EXPECT_EQ(report.backups_pruned, 3u);
    std::set<std::string> expected(never_touched.begin(), never_touched.end());
    expected.insert("dir.bak-1");
    EXPECT_EQ(names_in(backups), expected);
}

TEST(CleanupSweep, GroupsAreSeparateAndTheWalkSkipsHiddenAndLinkedFolders) {
    TempDir ws("corvane-sweep");
    TempDir outside("corvane-outside");
    // Eleven copies are one over the default limit of ten, so each group of eleven that the sweep
    // reaches loses exactly one. Counting a.md and b.md together would give 14 and prune four.
    make_copies(ws / ".corvane/file-backup", "a.md", 11, 1h);
    make_copies(ws / ".corvane/file-backup", "b.md", 3, 1h);
    make_copies(ws / "docs/deeper/.corvane/file-backup", "c.md", 11, 1h);
    make_copies(ws / ".hidden/.corvane/file-backup", "d.md", 11, 1h);
    make_copies(ws / "docs/.git/x/.corvane/file-backup", "e.md", 11, 1h);
    make_copies(outside / "proj/.corvane/file-backup", "f.md", 11, 1h);
    fs::create_directory_symlink(outside / "proj", ws / "linked");
    // The real docs folder was created by the copies under docs/deeper above. This link tests a
    // linked backup parent, while "linked" tests a linked project folder.
    fs::create_directory_symlink(outside.path() / "proj/.corvane", ws / "docs/.corvane");
    fs::create_directory_symlink(ws.path(), ws / "docs/loop");  // a cycle must still end

    auto report = sweep_workspace_at(ws.path(), CleanupPolicy{}, kNow);
    EXPECT_EQ(report.backups_pruned, 2u);  // one a.md, one c.md
    // Ten copies of a.md and three of b.md remain.
    EXPECT_EQ(names_in(ws / ".corvane/file-backup").size(), 13u);
    EXPECT_EQ(names_in(ws / "docs/deeper/.corvane/file-backup").size(), 10u);
    EXPECT_EQ(names_in(ws / ".hidden/.corvane/file-backup").size(), 11u);
    EXPECT_EQ(names_in(ws / "docs/.git/x/.corvane/file-backup").size(), 11u);
    // All eleven are still there, so neither link led the sweep outside the workspace.
    EXPECT_EQ(names_in(outside / "proj/.corvane/file-backup").size(), 11u);
}

TEST(CleanupSweep, MovesStaleLockFilesOfTheRootIntoTrash) {
    TempDir ws("corvane-sweep");
    auto lock = [&](const fs::path& path, Clock::duration age) {
        write_file(path, "lock");
        set_mtime(path, kNow - age);
    };
    // The lock limit is inclusive: at exactly 3600 s the file is moved, and at 3599.5 s it stays.
    // Backups differ, as a copy exactly at its limit is kept.
    lock(ws / "~$exact.docx", 3600s);
    lock(ws / "~$old.xlsx", 48h);
    lock(ws / "~$young.docx", 3600s - 500ms);
    lock(ws / "~$future.docx", -1h);
    // Lock files are collected from the workspace root alone, so this one stays despite its age.
    lock(ws / "sub/~$nested.docx", 48h);
    lock(ws / "notalock.docx", 48h);
    fs::create_directories(ws / "~$folder");
    set_mtime(ws / "~$folder", kNow - 48h);

    auto report = sweep_workspace_at(ws.path(), CleanupPolicy{}, kNow);
    EXPECT_EQ(report.locks_quarantined, 2u);
    // The suffix is kNow in whole seconds, which keeps the trash names predictable.
    EXPECT_EQ(names_in(ws / ".corvane/trash"),
              (std::set<std::string>{"~$exact.docx.1800000000", "~$old.xlsx.1800000000"}));
    EXPECT_EQ(read_file(ws / ".corvane/trash/~$old.xlsx.1800000000"), "lock");
    for (const char* stays : {"~$young.docx", "~$future.docx", "sub/~$nested.docx", "notalock.docx", "~$folder"})
        EXPECT_TRUE(fs::exists(ws / stays)) << stays;

    // A second lock of the same name replaces the earlier one in the trash.
    lock(ws / "~$old.xlsx", 48h);
    // Different content shows which file ends up in the trash. Rewriting resets the file time, so
    // it has to be set again. Sweeping with the same kNow produces the same trash name and forces
    // the collision.
    write_file(ws / "~$old.xlsx", "second");
    set_mtime(ws / "~$old.xlsx", kNow - 48h);
    EXPECT_EQ(sweep_workspace_at(ws.path(), CleanupPolicy{}, kNow).locks_quarantined, 1u);
    EXPECT_EQ(read_file(ws / ".corvane/trash/~$old.xlsx.1800000000"), "second");
}

TEST(CleanupSweep, LockPhaseCanBeTurnedOffAndNothingToDoAnswersZeros) {
    TempDir ws("corvane-sweep");
    write_file(ws / "~$old.docx", "x");
    set_mtime(ws / "~$old.docx", kNow - 48h);
    auto off = sweep_workspace_at(ws.path(), CleanupPolicy{10, 24, false}, kNow);
    EXPECT_EQ(off.locks_quarantined, 0u);
    EXPECT_TRUE(fs::exists(ws / "~$old.docx"));
    // With locks turned off and no backups present, the sweep does not even create its own folder.
    EXPECT_FALSE(fs::exists(ws / ".corvane"));

    TempDir empty("corvane-sweep");
    auto nothing = sweep_workspace_at(empty.path(), CleanupPolicy{}, kNow);
    EXPECT_EQ(to_json(nothing).dump(), R"({"backups_pruned":0,"locks_quarantined":0})");
    write_file(empty / "file", "x");
    // A root that is a file, not a folder, also answers zeros instead of an error.
    EXPECT_EQ(to_json(sweep_workspace_with(empty / "file")).dump(), R"({"backups_pruned":0,"locks_quarantined":0})");
}

TEST(CleanupSweep, DefaultPolicyUsesTheRealClock) {
    CleanupPolicy defaults;
    EXPECT_EQ(defaults.keep_recent_backups, 10u);
    EXPECT_EQ(defaults.backup_retention_hours, 24u);
    EXPECT_TRUE(defaults.clean_stale_office_locks);
    TempDir ws("corvane-sweep");
    write_file(ws / "~$old.docx", "x");
    // The ages lie an hour beyond the limits of one hour for locks and 24 for backups, so the time
    // the test itself takes cannot change the result.
    set_mtime(ws / "~$old.docx", Clock::now() - 2h);
    write_file(ws / ".corvane/file-backup/a.bak-1", "x");
    set_mtime(ws / ".corvane/file-backup/a.bak-1", Clock::now() - 25h);
    auto report = sweep_workspace_with(ws.path());
    // A single copy is well within the ten to keep, so it is pruned for its age alone.
    EXPECT_EQ(report.backups_pruned, 1u);
    EXPECT_EQ(report.locks_quarantined, 1u);
}

}  // namespace
}  // namespace corvane::workspace
