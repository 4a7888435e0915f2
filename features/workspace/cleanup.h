#pragma once
// Keeps a workspace tidy: prunes the timestamped backup copies that agent edits leave in
// .corvane/file-backup folders (by count and by age), and moves office applications' stale
// "~$" lock files out of the workspace root into .corvane/trash.
#include "core/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace corvane::workspace {

struct CleanupPolicy {
    uint64_t keep_recent_backups = 10;     // copies kept per file, newest first
    uint64_t backup_retention_hours = 24;  // kept copies older than this go too
    bool clean_stale_office_locks = true;
};

struct CleanupReport {
    uint64_t backups_pruned = 0;
    uint64_t locks_quarantined = 0;
};

ordered_json to_json(const CleanupReport& report);

// Runs the sweep on `root` with `policy`. Never fails: what cannot be read, deleted or moved is
// skipped. Folder links are not followed, so the sweep stays inside the workspace tree. Safe to
// run on a detached thread (it keeps no state); with the default policy it is the sweep started
// whenever a window claims a workspace.
CleanupReport sweep_workspace_with(const std::filesystem::path& root, const CleanupPolicy& policy = {});

// The same sweep with the clock fixed at `now`.
CleanupReport sweep_workspace_at(const std::filesystem::path& root, const CleanupPolicy& policy,
                                 std::chrono::system_clock::time_point now);

}  // namespace corvane::workspace
