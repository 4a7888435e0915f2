#include "app/windows/recent.h"

#include "app/windows/json_fields.h"
#include "app/windows/user_files.h"
#include "core/fs_write.h"
#include "core/text.h"

#include <set>

namespace corvane::app::windows {

namespace {
constexpr std::string_view kRecentFile = "recent.json";
}

Result<RecentEntry> read_recent_entry(const json& value) {
    auto fields = TRY(Fields::of(value, "struct RecentEntry"));
    RecentEntry entry;
    entry.name = TRY(fields.get<std::string>("name"));
    entry.path = TRY(fields.get<std::string>("path"));
    entry.last_accessed_at = TRY(fields.opt<std::string>("lastAccessedAt"));
    entry.tab_count = TRY(fields.opt<uint32_t>("tabCount"));
    return entry;
}

ordered_json to_json(const RecentEntry& entry) {
    ordered_json out;
    out["name"] = entry.name;
    out["path"] = entry.path;
    if (entry.last_accessed_at) out["lastAccessedAt"] = *entry.last_accessed_at;
    if (entry.tab_count) out["tabCount"] = *entry.tab_count;
    return out;
}

std::vector<RecentEntry> recent_workspaces_read() {
    auto file = user_file(kRecentFile);
    if (!file) return {};
    auto bytes = read_file_bytes(*file);
    if (!bytes || !is_valid_utf8(*bytes)) return {};
    auto parsed = parse_json_strict(*bytes);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<RecentEntry> entries;
    for (const auto& item : *parsed) {
        auto entry = read_recent_entry(item);
        if (!entry) return {};
        entries.push_back(std::move(*entry));
    }
    return entries;
}

Result<void> recent_workspaces_write(const std::vector<RecentEntry>& entries) {
    if (!user_file(kRecentFile)) return fail("no HOME");
    ordered_json list = ordered_json::array();
    std::set<std::string> seen;
    for (RecentEntry entry : entries) {
        entry.path = to_nfc(entry.path);
        if (!seen.insert(entry.path).second) continue;  // the first occurrence wins
        list.push_back(to_json(entry));
    }
    std::string text;
    try {
        text = list.dump(2);
    } catch (const json::exception& e) {
        return fail("serialize recent.json: {}", e.what());
    }
    return write_user_file(kRecentFile, text);
}

}  // namespace corvane::app::windows
