#pragma once
// The user's recently opened workspaces as ~/.corvane/recent.json holds them. The window module
// keeps the list current for the front-end; features that need to know where the user's
// workspaces are (is this document inside one?) read it here.
#include "core/json_record.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::recent_workspaces {

struct RecentEntry {
    std::string name;
    std::string path;  // local folder, or "remote-recent:{host}:{folder}"
    std::optional<std::string> last_accessed_at;  // "lastAccessedAt"
    std::optional<uint32_t> tab_count;            // "tabCount"
    bool operator==(const RecentEntry&) const = default;
};

// <home>/.corvane/recent.json; none without a home directory.
std::optional<std::filesystem::path> recent_file();

// The list in file order, unchanged. Never fails: no home, no file, a file that is not UTF-8
// or does not parse (one bad entry, a key given twice) all give the empty list.
std::vector<RecentEntry> recent_workspaces_read();

}  // namespace corvane::recent_workspaces

// `name` and `path` are required; the two others may be absent or null (and are left out when
// absent); other keys are ignored.
namespace corvane {
template <>
struct Record<recent_workspaces::RecentEntry> {
    using T = recent_workspaces::RecentEntry;
    static constexpr std::string_view name = "RecentEntry";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, required),
        field("path", &T::path, required),
        field("lastAccessedAt", &T::last_accessed_at),
        field("tabCount", &T::tab_count),
    };
};
}  // namespace corvane
