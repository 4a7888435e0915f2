#include "features/recent_workspaces/recent_workspaces.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"

namespace corvane::recent_workspaces {

std::optional<std::filesystem::path> recent_file() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "recent.json";
}

std::vector<RecentEntry> recent_workspaces_read() {
    auto file = recent_file();
    if (!file) return {};
    auto bytes = read_file_bytes(*file);
    if (!bytes || !is_valid_utf8(*bytes)) return {};
    auto parsed = parse_strict(*bytes);
    if (!parsed || !parsed->is_array()) return {};
    return Decode<std::vector<RecentEntry>>::from(*parsed).value_or(std::vector<RecentEntry>{});
}

}  // namespace corvane::recent_workspaces
