/*
 * Turns the front-end's list of recent workspaces into indented JSON text and hands it whole to
 * write_user_file, which replaces the old file.
 */
#include "app/windows/recent.h"

#include "app/windows/user_files.h"
#include "core/fs_write.h"
#include "core/text.h"

#include <set>

namespace corvane::app::windows {

namespace {
constexpr std::string_view kRecentFile = "recent.json";
}

Result<void> recent_workspaces_write(const std::vector<RecentEntry>& entries) {
    // Checked before serializing, so a missing home directory is reported ahead of any bad entry.
    if (!user_file(kRecentFile)) return fail("no HOME");
    std::string text;
    try {
        JsonTextWriter list(text, 2, json::error_handler_t::strict);
        list.begin_array();
        std::set<std::string> seen;
        for (RecentEntry entry : entries) {
            // Normalized before the lookup, so composed and decomposed spellings of one path count
            // as duplicates.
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
