#pragma once
// The recently opened workspaces, held by the front-end and mirrored to ~/.corvane/recent.json
// so the list survives a reset of the front-end's storage and native code can read it.
#include "core/json.h"
#include "core/result.h"
#include "core/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app::windows {

struct RecentEntry {
    std::string name;
    std::string path;  // local folder, or "remote-recent:{host}:{folder}"
    std::optional<std::string> last_accessed_at;  // "lastAccessedAt"
    std::optional<uint32_t> tab_count;            // "tabCount"
    bool operator==(const RecentEntry&) const = default;
};


// The list in file order, unchanged. Never fails: no home, no file, a file that is not UTF-8
// or does not parse (one bad entry, a key given twice) all give the empty list.
std::vector<RecentEntry> recent_workspaces_read();

// Writes the list with paths in NFC, later duplicates of a path dropped. Errors: "no HOME";
// "create_dir_all failed: {}"; "serialize recent.json: {}"; "write recent.json.tmp: {}";
// "rename .tmp -> recent.json: {}". The previous file stays until the new one is complete.
Result<void> recent_workspaces_write(const std::vector<RecentEntry>& entries);

}  // namespace corvane::app::windows

// `name` and `path` are required; the two others may be absent or null (and are left out when
// absent); other keys are ignored.
namespace corvane {
template <>
struct Record<app::windows::RecentEntry> {
    using T = app::windows::RecentEntry;
    static constexpr std::string_view name = "RecentEntry";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, required),
        field("path", &T::path, required),
        field("lastAccessedAt", &T::last_accessed_at),
        field("tabCount", &T::tab_count),
    };
};
}  // namespace corvane
