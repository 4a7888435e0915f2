#pragma once
// Backup snapshots: a private history of whole-working-tree commits on "refs/corvane/backup",
// next to the user's branches and independent of the undo checkpoints. The user turns it on,
// takes, lists and restores snapshots; relay sync ships the ref as a git bundle.
#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::git_backup {

inline constexpr const char* kBackupRef = "refs/corvane/backup";

// One listed snapshot.
struct BackupSnap {
    std::string sha;
    int64_t ts = 0;     // committer time, Unix seconds
    std::string label;  // subject without the "corvane backup: " prefix
};

struct BackupStatus {
    bool is_repo = false;
    bool has_commits = false;
    bool enabled = false;  // the backup ref exists
    uint64_t count = 0;    // commits reachable from the backup ref
    std::optional<std::string> last_iso;  // committer date of the newest snapshot (git's %cI)
};

struct RestoreResult {
    std::optional<std::string> saved;  // the "before restore" snapshot, when one was needed
    uint64_t changed = 0;              // paths written or deleted
    BackupStatus status;
};

ordered_json to_json(const BackupSnap& snap);
ordered_json to_json(const BackupStatus& status);
ordered_json to_json(const RestoreResult& result);

// The commit the backup ref points at, if any.
std::optional<std::string> backup_head(const std::string& cwd);

// Commits the working tree (without .corvane) as "corvane backup: {label}" on the backup ref.
// None when the tree equals the newest snapshot's. Takes the workspace lock for its duration,
// so callers must not hold workspace::workspace_lock(cwd) themselves; those that do use
// snapshot_unlocked.
Result<std::optional<std::string>> snapshot(const std::string& cwd, std::string_view label);
Result<std::optional<std::string>> snapshot_unlocked(const std::string& cwd, std::string_view label);

Result<std::optional<std::string>> git_backup_snapshot(const std::string& cwd,
                                                       const std::optional<std::string>& label);
std::vector<BackupSnap> git_backup_list(const std::string& cwd, std::optional<uint64_t> limit);
BackupStatus status(const std::string& cwd);
Result<BackupStatus> git_backup_enable(const std::string& cwd);
Result<RestoreResult> git_backup_restore(const std::string& cwd, const std::string& id);

// Replaces the local backup ref with the one in `bundle` (forced), answering the number of
// commits on the ref afterwards. The previous local head stays reachable from
// "refs/corvane/backup-prev". Blocks; meant for the blocking pool.
Result<uint64_t> import_backup_bundle(const std::filesystem::path& workspace, std::string_view bundle);

void register_commands(commands::CommandTable& table);

}  // namespace corvane::git_backup
