/*
 * Takes, lists and restores snapshots by running git commands against one private ref. A snapshot
 * turns the working tree into a tree id, wraps it in a commit whose parent is the current ref
 * head, and then moves the ref. Snapshot, enable and restore hold the workspace lock while they
 * work, whereas listing and status read without it. Restore first snapshots the present files,
 * then rewrites the difference between that state and the chosen commit, so one lock has to span
 * both steps.
 */
#include "features/git_backup/git_backup.h"

#include "features/git_backup/git_runner.h"
#include "features/workspace/lock.h"

#include <charconv>
#include <climits>
#include <mutex>

namespace corvane::git_backup {

using detail::git;
using detail::trim;

namespace {

constexpr std::string_view kMessagePrefix = "corvane backup: ";

// from_chars does not accept a leading plus, so one is stripped first. The whole text must be
// consumed: "12" gives 12, while "12x", an empty text or an overflowing number gives nothing.
std::optional<int64_t> parse_i64(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

namespace detail {

uint64_t backup_count(const std::string& cwd) {
    auto out = git(cwd, {"rev-list", "--count", kBackupRef});
    if (!out) return 0;
    return parse_u64(trim(*out)).value_or(0);
}

// Splits each line at its first two 0x1f bytes, so a subject may itself contain that byte. A line
// with one separator gets an empty subject; a line with none, or with a time that is not a number,
// is dropped.
std::vector<LogEntry> parse_log_lines(std::string_view rest) {
    std::vector<LogEntry> entries;
    while (!rest.empty()) {
        auto newline = rest.find('\n');
        auto line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto first = line.find('\x1f');
        if (first == std::string_view::npos) continue;
        auto second = line.find('\x1f', first + 1);
        // With separators at 4 and 9 this takes the four characters 5 to 8. Without a second
        // separator the time runs to the end of the line.
        auto time_text =
            line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
        auto ts = parse_i64(trim(time_text));
        if (!ts) continue;
        entries.push_back({std::string(line.substr(0, first)), *ts,
                           second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1))});
    }
    return entries;
}

}  // namespace detail

ordered_json to_json(const BackupSnap& snap) {
    ordered_json out;
    out["sha"] = snap.sha;
    out["ts"] = snap.ts;
    out["label"] = snap.label;
    return out;
}

ordered_json to_json(const BackupStatus& status) {
    ordered_json out;
    out["isRepo"] = status.is_repo;
    out["hasCommits"] = status.has_commits;
    out["enabled"] = status.enabled;
    out["count"] = status.count;
    // The key is present even without a date, holding null.
    out["lastIso"] = status.last_iso ? ordered_json(*status.last_iso) : ordered_json(nullptr);
    return out;
}

ordered_json to_json(const RestoreResult& result) {
    ordered_json out;
    out["saved"] = result.saved ? ordered_json(*result.saved) : ordered_json(nullptr);
    out["changed"] = result.changed;
    out["status"] = to_json(result.status);
    return out;
}

std::optional<std::string> backup_head(const std::string& cwd) {
    auto out = git(cwd, {"rev-parse", "--verify", "--quiet", kBackupRef});
    if (!out) return std::nullopt;
    auto id = trim(*out);
    if (id.empty()) return std::nullopt;
    return id;
}

Result<std::optional<std::string>> snapshot_unlocked(const std::string& cwd, std::string_view label) {
    if (!detail::is_git_repo(cwd)) return fail("NEEDS_GIT");
    auto tree = TRY(detail::worktree_tree(cwd));
    auto head = backup_head(cwd);
    if (head) {
        // Equal content gives an equal tree id, so unchanged files add no commit. If the head's
        // tree cannot be read, the code goes on and commits.
        auto head_tree = git(cwd, {"rev-parse", *head + "^{tree}"});
        if (head_tree && trim(*head_tree) == tree) return std::optional<std::string>();
    }
    // The user's own identity signs snapshots: nothing is put into the environment.
    std::vector<std::string> args{"commit-tree", tree, "-m", fmt::format("corvane backup: {}", label)};
    // The first snapshot is a root commit. Later ones chain to the head, and that chain is what
    // the list and the count walk.
    if (head) {
        args.push_back("-p");
        args.push_back(*head);
    }
    // commit-tree only stores the commit object. The ref moves last, so a failure before that
    // leaves the previous snapshot as the head.
    auto id = trim(TRY(git(cwd, std::move(args))));
    TRY(git(cwd, {"update-ref", kBackupRef, id}));
    return std::optional<std::string>(id);
}

Result<std::optional<std::string>> snapshot(const std::string& cwd, std::string_view label) {
    // The front-end's timer, the manual button and the live channel may all snapshot at once.
    std::lock_guard guard(workspace::workspace_lock(cwd));
    return snapshot_unlocked(cwd, label);
}

Result<std::optional<std::string>> git_backup_snapshot(const std::string& cwd,
                                                       const std::optional<std::string>& label) {
    return snapshot(cwd, label ? *label : std::string("manual snapshot"));
}

std::vector<BackupSnap> git_backup_list(const std::string& cwd, std::optional<uint64_t> limit) {
    std::vector<BackupSnap> snaps;
    if (!backup_head(cwd)) return snaps;
    // No limit means 50, and 0 is raised to 1. A limit of 5000000000 ends up as 2147483647 after
    // the next line.
    uint64_t n = limit ? std::max<uint64_t>(*limit, 1) : 50;
    n = std::min<uint64_t>(n, INT_MAX);  // git refuses counts beyond an int
    auto out = git(cwd, {"log", fmt::format("-{}", n), "--format=%H%x1f%ct%x1f%s", kBackupRef});
    if (!out) return snaps;
    for (auto& entry : detail::parse_log_lines(*out)) {
        BackupSnap snap{std::move(entry.sha), entry.ts, entry.subject};
        // "corvane backup: manual snapshot" is listed as "manual snapshot". A subject without the
        // prefix keeps its full text as the label.
        if (entry.subject.rfind(kMessagePrefix, 0) == 0) snap.label = entry.subject.substr(kMessagePrefix.size());
        snaps.push_back(std::move(snap));
    }
    return snaps;
}

// Each early return leaves the later fields at their defaults, so a folder without a repository
// reports false, a zero count and no date. It takes no lock, which lets enable and restore call it
// while holding theirs.
BackupStatus status(const std::string& cwd) {
    BackupStatus out;
    out.is_repo = detail::is_git_repo(cwd);
    if (!out.is_repo) return out;
    out.has_commits = detail::has_commits(cwd);
    out.enabled = backup_head(cwd).has_value();
    if (!out.enabled) return out;
    out.count = detail::backup_count(cwd);
    if (auto iso = git(cwd, {"log", "-1", "--format=%cI", kBackupRef})) {
        auto text = trim(*iso);
        if (!text.empty()) out.last_iso = text;
    }
    return out;
}

Result<BackupStatus> git_backup_enable(const std::string& cwd) {
    std::lock_guard guard(workspace::workspace_lock(cwd));
    if (!detail::is_git_repo(cwd)) TRY(detail::init_workspace(cwd));
    // An empty result is not an error here: enabling again with unchanged files adds no commit.
    TRY(snapshot_unlocked(cwd, "backup enabled"));
    return status(cwd);
}

Result<RestoreResult> git_backup_restore(const std::string& cwd, const std::string& id) {
    std::lock_guard guard(workspace::workspace_lock(cwd));
    if (!detail::is_git_repo(cwd)) return fail("NEEDS_GIT");
    // Only hexadecimal ids reach git: anything else could be read as an option or a revision
    // expression.
    if (!detail::is_object_id(id)) return fail("unknown snapshot");
    // The ^{commit} suffix rejects ids of trees and blobs, and the answer is the full id even when
    // an abbreviated one was given.
    auto target_out = git(cwd, {"rev-parse", "--verify", "--quiet", id + "^{commit}"});
    auto target = target_out ? trim(*target_out) : std::string();
    if (target.empty()) return fail("unknown snapshot");

    RestoreResult result;
    // A failure here ends the restore before any working file is rewritten.
    result.saved = TRY(snapshot_unlocked(cwd, "before restore"));
    // No new snapshot means the files already equal the newest one, so the ref head describes what
    // is on disk.
    auto from = result.saved ? result.saved : backup_head(cwd);
    if (!from) return fail("no snapshot state");
    // Only files change; the backup ref stays at the newest snapshot, so later history remains
    // listed after going back to an older state.
    auto paths = TRY(detail::restore(cwd, *from, target));
    result.changed = paths.size();
    result.status = status(cwd);
    return result;
}

}  // namespace corvane::git_backup
