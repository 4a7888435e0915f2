#pragma once
// ZIP archives in the viewer: list the entries, open one entry from a private temporary copy, and
// extract the whole archive into a folder. The ZIP reader (libzip) parses the format; here we
// decide how names are decoded, which entries are macOS litter and hidden, where a copy goes,
// and which entries never reach the disk because their names would leave the destination.
//
// Entries are streamed to disk, never held whole in memory; an entry that yields more than its
// declared size is stopped, and declared sizes above a limit are refused before anything is read.
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::archive {

struct ArchiveEntry {
    std::string name;  // full name with "/" separators, decoded by decode_zip_name
    uint64_t size = 0;  // uncompressed bytes, as the archive declares
    bool is_dir = false;
    bool operator==(const ArchiveEntry&) const = default;
};

// The most an entry (read) or the kept files of an archive (extract) may declare uncompressed.
inline constexpr uint64_t kMaxUncompressedBytes = uint64_t{8} << 30;

// The raw name bytes when they are valid UTF-8 (whatever the UTF-8 flag says), else the
// reader's decoding (UTF-8 when the flag is set, else code page 437).
std::string decode_zip_name(std::string_view raw, std::string_view reader_name);

// macOS resource-fork litter: under "__MACOSX/", or a last segment of two or more bytes that
// begins with "._".
bool is_hidden(std::string_view name);

// Every entry but the hidden ones, in archive order. One entry the reader cannot open (an
// encrypted one, an unknown compression) fails the whole listing with the reader's text.
Result<std::vector<ArchiveEntry>> archive_list(const std::string& path);

// Copies the entry named exactly `entry` (hidden ones included) to this process's private
// scratch folder, "corvane-zip-{pid}/{last component}", and answers that path.
Result<std::string> archive_read_entry(const std::string& path, const std::string& entry,
                                       uint64_t limit = kMaxUncompressedBytes);

// Extracts into `dest_dir` (created when missing) and answers the number of files written.
// Hidden entries and names that are absolute, hold "..", or would leave the folder are skipped
// without a word; every folder is checked to lie inside `dest_dir` once links are followed, and
// files are never opened through a link. Modes, times and links are not restored. A failure
// ends the extraction; what was written before it stays.
Result<uint64_t> archive_extract(const std::string& path, const std::string& dest_dir,
                                 uint64_t limit = kMaxUncompressedBytes);

// archive_list, archive_read_entry, archive_extract; all synchronous.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::archive

namespace corvane {
template <>
struct Record<archive::ArchiveEntry> {
    using T = archive::ArchiveEntry;
    static constexpr std::string_view name = "ArchiveEntry";
    static constexpr auto fields = std::tuple{
        field("name", &T::name),
        field("size", &T::size),
        field("is_dir", &T::is_dir),
    };
};
}  // namespace corvane
