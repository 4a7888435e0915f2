#pragma once
// One level of a workspace folder for the sidebar and folder views, listed so that a stuck
// network volume costs the user seconds, not a frozen window.
#include "core/json.h"
#include "core/result.h"
#include "features/files/mounts.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::files {

// One entry of a listing.
struct FileInfo {
    std::string name;       // the file name, UTF-8 with U+FFFD for invalid bytes
    std::string path;       // the listed folder joined with the name, decoded the same way
    std::string file_type;  // "folder", "mount-network", or a kind from file_types.h
    std::string modified;   // local time "%Y-%m-%d %H:%M"; empty when unknown or not probed
    uint64_t size = 0;      // bytes for regular files; 0 for folders and "mount-network"

    bool operator==(const FileInfo&) const = default;
};

// Keys in declared order: name, path, file_type, modified, size.
ordered_json to_json(const FileInfo& info);

struct ListingOptions {
    std::chrono::nanoseconds folder_limit = std::chrono::seconds(3);          // the listed folder
    std::chrono::nanoseconds entry_limit = std::chrono::milliseconds(300);    // each entry
    std::chrono::nanoseconds budget = std::chrono::seconds(5);                // all entries together
    std::function<MountPointSet()> mount_points = [] { return network_mount_points(); };
};

// Folders first, then by name after full Unicode lower-casing, compared byte by byte; entries
// that compare equal keep their order.
void sort_listing(std::vector<FileInfo>& entries);

// The lower-cased form used by sort_listing (Unicode root locale, full case mapping).
std::string lowercase_for_sort(std::string_view utf8);

// The sorted entries of `folder`, dot-names left out except the application's own ".corvane-…"
// folders. Fails with "Workspace path did not respond within 3 s (likely a stuck network mount):
// {path}", "Path is not a directory: {path}", "Failed to read directory: {reason}" or "Failed to
// read entry: {reason}". When the budget runs out the entries gathered so far are the answer.
Result<std::vector<FileInfo>> list_files_blocking(const std::string& folder, const ListingOptions& options = {});

}  // namespace corvane::files
