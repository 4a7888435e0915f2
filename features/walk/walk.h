#pragma once
// Workspace scanners for agents and the viewer: a breadth-first file list and tree of a folder,
// bounded in depth and count and leaving out build output, caches and version control, and the
// detection of a HyperFrames video project (compositions paired with their renders).
//
// Walks never loop and never leave their root: each folder is entered once (by device and inode),
// and a linked folder is entered only when it resolves under the root.
#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::walk {

namespace fs = std::filesystem;

// Depth and count bounds every walk is held to, whatever a request asks for.
inline constexpr std::uint64_t max_walk_depth = 64;
inline constexpr std::uint64_t max_walk_entries = 200'000;
inline constexpr std::uint64_t max_walk_files = 2'000'000;  // files looked at by a filtered listing

// Names never listed or entered (exact, case-sensitive); other dot names such as ".corvane" and
// ".env" are walked.
bool is_skipped_name(std::string_view name);

// Files below `root`, breadth first, each folder's entries with folders first and then by
// Unicode lower-cased name: (path relative to the root, size in bytes with links followed, 0 when
// unreadable). At most `max_files`; folders `max_depth` levels below the root are still read.
// Never fails: unreadable folders contribute nothing.
std::vector<std::pair<std::string, std::uint64_t>> walk_files(const fs::path& root, std::uint64_t max_depth,
                                                              std::uint64_t max_files);

// The same walk, one file at a time; `visit` answers false to stop.
void for_each_file(const fs::path& root, std::uint64_t max_depth,
                   const std::function<bool(const std::string& relative, std::uint64_t size)>& visit);

struct TreeEntry {
    std::string path;                 // relative to the root
    bool is_dir = false;              // links followed
    std::optional<std::uint64_t> size;  // none for folders and unreadable files
};

// Files and folders below `root` in the same order, at most `max_entries`.
std::vector<TreeEntry> walk_tree(const fs::path& root, std::uint64_t max_depth, std::uint64_t max_entries);

// The regular files (links followed) directly in `folder` whose extension is one of `extensions`
// (lower case, no dot; compared ignoring ASCII case), sorted by name. Fails with "read {}: {}".
Result<std::vector<fs::path>> list_files_with_ext(const fs::path& folder, const std::vector<std::string>& extensions);

// A HyperFrames project at or up to two folder levels below `root` ("hyperframes.json"), its
// compositions paired with their renders by file stem. Fails only when a found project's
// "compositions" or "renders" folder cannot be listed.
Result<json> detect_hyperframes(const fs::path& root);

// workspace_tree, workspace_files and hyperframes.
void register_kind_handlers();

}  // namespace corvane::walk
