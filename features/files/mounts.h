#pragma once
// Network volumes mounted on this machine. Their mount points are never probed by a listing: a
// stuck server would hold every status read on them for minutes.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace corvane::files {

// Absolute paths compared component by component, so "/mnt/share", "/mnt/share/" and
// "/mnt//share" are the same member.
class MountPointSet {
public:
    void insert(std::string_view path);
    bool contains(std::string_view path) const;
    bool empty() const { return keys_.empty(); }
    size_t size() const { return keys_.size(); }

private:
    std::set<std::string> keys_;
};

// The file-system types that live on another machine (exact, case-sensitive names).
bool is_network_fs_type(std::string_view type);

// The mount points of network file systems named in the text of a mountinfo table
// (proc(5): "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER").
// Lines that do not have that shape are skipped; octal escapes in the mount point are decoded.
MountPointSet parse_mountinfo(std::string_view text);

inline constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

// Reads the mount table on a thread of its own and waits at most `limit` for it. Never fails:
// a table that cannot be read in time gives the empty set (the reader is left to finish alone).
MountPointSet network_mount_points(const std::filesystem::path& mountinfo = kMountInfoPath,
                                   std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace corvane::files
