#include "app/windows/recent.h"

#include "app/windows/user_files.h"
#include "core/fs_write.h"
#include "core/text.h"

#include <set>

namespace corvane::app::windows {

namespace {
constexpr std::string_view kRecentFile = "recent.json";
}

std::vector<RecentEntry> recent_workspaces_read() {
    auto file = user_file(kRecentFile);
    if (!file) return {};
    auto bytes = read_file_bytes(*file);
    if (!bytes || !is_valid_utf8(*bytes)) return {};
    auto parsed = parse_strict(*bytes);
    if (!parsed || !parsed->is_array()) return {};
    return Decode<std::vector<RecentEntry>>::from(*parsed).value_or(std::vector<RecentEntry>{});
}

Result<void> recent_workspaces_write(const std::vector<RecentEntry>& entries) {
    if (!user_file(kRecentFile)) return fail("no HOME");
    std::string text;
    try {
        JsonTextWriter list(text, 2, json::error_handler_t::strict);
        list.begin_array();
        std::set<std::string> seen;
        for (RecentEntry entry : entries) {
            entry.path = to_nfc(entry.path);
            if (!seen.insert(entry.path).second) continue;  // the first occurrence wins
            write_record_text(list, entry);
        }
        list.end_array();
    } catch (const json::exception& e) {
        return fail("serialize recent.json: {}", e.what());
    }
    return write_user_file(kRecentFile, text);
}

}  // namespace corvane::app::windows
