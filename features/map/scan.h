#pragma once
// The scan: which files of a workspace are documents of the knowledge map, their fingerprints,
// and their rows in the map database. Tool trees (SDK and FPGA projects, package and editor
// folders) and the copies users and file managers make are left out.
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::map {

// One document found by the scan.
struct DocEntry {
    std::string rel_path;      // relative to the workspace, "/" as separator, lossy UTF-8
    std::string abs_path;      // the full path, lossy UTF-8
    std::string content_hash;  // MD5 of the file's bytes, 32 lower-case hex digits
    std::string doc_date;      // file_mtime_iso of the file
    bool operator==(const DocEntry&) const = default;
};

struct ScanResult {
    uint64_t total = 0;    // candidate files counted during the walk (excluded ones included)
    uint64_t kept = 0;     // entries written to the database
    uint64_t dropped = 0;  // total - kept
    std::vector<DocEntry> docs;  // the kept entries, ascending byte order of rel_path
};

// The recursive walk: appends candidates found under `dir` (paths relative to `root`) and counts
// every ".md"/".html" file met in `total`, also those a later rule leaves out. Symbolic links are
// neither followed nor collected; unreadable entries are skipped.
void collect(const std::filesystem::path& root, const std::filesystem::path& dir, uint64_t& total,
             std::vector<DocEntry>& found);

// Walks the workspace, keeps one file per distinct content (the smallest rel_path) and upserts
// the kept files' abs_path, doc_date and content_hash in one transaction; a failure changes
// nothing. Errors: "workspace path is not a directory: {}", open_db's texts, "begin tx: {}",
// "prepare upsert: {}", "upsert {}: {}", "commit: {}".
Result<ScanResult> scan_and_upsert(std::string_view workspace);

// The modification time (symbolic links followed) as the map writes times; "" when unreadable.
std::string file_mtime_iso(const std::filesystem::path& path);

// MD5 of `bytes` as 32 lower-case hex digits.
std::string md5_hex(std::string_view bytes);

}  // namespace corvane::map

template <>
struct corvane::Record<corvane::map::DocEntry> {
    static constexpr std::string_view name = "DocEntry";
    static constexpr auto fields = std::tuple{
        field("rel_path", &corvane::map::DocEntry::rel_path, required),
        field("abs_path", &corvane::map::DocEntry::abs_path, required),
        field("content_hash", &corvane::map::DocEntry::content_hash, required),
        field("doc_date", &corvane::map::DocEntry::doc_date, required),
    };
};

template <>
struct corvane::Record<corvane::map::ScanResult> {
    static constexpr std::string_view name = "ScanResult";
    static constexpr auto fields = std::tuple{
        field("total", &corvane::map::ScanResult::total, required),
        field("kept", &corvane::map::ScanResult::kept, required),
        field("dropped", &corvane::map::ScanResult::dropped, required),
        field("docs", &corvane::map::ScanResult::docs, required),
    };
};
