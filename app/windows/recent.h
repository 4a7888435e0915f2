#pragma once
// The recently opened workspaces, held by the front-end and mirrored to ~/.corvane/recent.json
// so the list survives a reset of the front-end's storage and native code can read it.
#include "core/result.h"
#include "features/recent_workspaces/recent_workspaces.h"

#include <vector>

namespace corvane::app::windows {

// The entry record and the reader live with the feature that also reads the list.
using recent_workspaces::RecentEntry;
using recent_workspaces::recent_workspaces_read;

// Writes the list with paths in NFC, later duplicates of a path dropped. Errors: "no HOME";
// "create_dir_all failed: {}"; "serialize recent.json: {}"; "write recent.json.tmp: {}";
// "rename .tmp -> recent.json: {}". The previous file stays until the new one is complete.
Result<void> recent_workspaces_write(const std::vector<RecentEntry>& entries);

}  // namespace corvane::app::windows
