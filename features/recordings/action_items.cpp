#include "features/recordings/action_items.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/recordings/library.h"
#include "features/recordings/names.h"
#include "features/stt/sidecars.h"

#include <algorithm>
#include <filesystem>

namespace corvane::recordings {

namespace fs = std::filesystem;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool opens_action_section(std::string_view heading_text) {
    const std::string lowered = to_lower_unicode(trim_white_space(heading_text));
    for (std::string_view word : {"액션", "action", "할 일", "todo"})
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

std::vector<std::string_view> summary_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<ActionItem> parse_action_items(std::string_view text) {
    std::vector<ActionItem> items;
    bool in_section = false;
    const auto lines = summary_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trim_white_space(lines[i]);
        if (line.substr(0, 3) == "## ") {
            in_section = opens_action_section(line.substr(3));
            continue;
        }
        if (!line.empty() && line.front() == '#') {
            in_section = false;
            continue;
        }
        if (!in_section || line.substr(0, 3) != "- [") continue;
        const size_t close = line.find(']', 3);
        if (close == std::string_view::npos) continue;
        const std::string_view mark = trim_white_space(line.substr(3, close - 3));
        const std::string_view item = trim_white_space(line.substr(close + 1));
        if (item.empty()) continue;
        ActionItem out;
        out.text = std::string(item);
        out.done = mark == "x" || mark == "X";
        out.line = i;
        items.push_back(std::move(out));
    }
    return items;
}

std::string recording_label_for(const std::optional<std::string>& source_file, std::string_view label) {
    if (source_file) return *source_file;
    if (!label.empty() && !ascii_iequals(label, "memo")) return std::string(label);
    return "Recording";
}

Result<std::vector<ActionItem>> recordings_action_items(std::string_view root) {
    auto rows = TRY(recordings_list_sync(root));
    std::vector<ActionItem> items;
    for (const auto& row : rows) {
        if (!row.has_summary) continue;
        const fs::path summary = meeting_minutes::summary_sidecar_for(row.path);
        auto text = read_sidecar(summary);
        if (!text || !is_valid_utf8(*text)) continue;
        const std::string label = recording_label_for(row.source_file, row.label);
        for (auto& item : parse_action_items(*text)) {
            item.recording_label = label;
            item.summary_path = path_text(summary);
            item.date_ms = row.created_at_ms;
            items.push_back(std::move(item));
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const ActionItem& a, const ActionItem& b) {
        if (a.done != b.done) return !a.done;
        return a.date_ms > b.date_ms;
    });
    return items;
}

Result<void> action_item_set_done(std::string_view summary_path, std::uint64_t line, bool done) {
    constexpr std::string_view suffix = ".summary.md";
    if (summary_path.size() < suffix.size() || summary_path.substr(summary_path.size() - suffix.size()) != suffix)
        return fail("action_item_set_done: not a summary file");
    // The read, the change and the rename under the file's lock: a summary rewritten meanwhile,
    // or another tick, is never overwritten with what was read before it.
    auto lock = meeting_minutes::lock_summary_file(fs::path(summary_path));
    auto bytes = read_file_bytes(fs::path(summary_path));
    if (!bytes) return fail("read: {}", bytes.error());
    if (!is_valid_utf8(*bytes)) return fail("read: stream did not contain valid UTF-8");
    const auto lines = summary_lines(*bytes);
    if (line >= lines.size()) return fail("line out of range");
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string text(lines[i]);
        if (i == line) {
            const size_t open = text.find("- [");
            const size_t close = open == std::string::npos ? std::string::npos : text.find(']', open + 3);
            if (close != std::string::npos)
                text = text.substr(0, open + 3) + (done ? "x" : " ") + text.substr(close);
        }
        out += text;
        out += '\n';
    }
    // Through a sibling of its own and a rename: a reader sees the old summary or the new one, and
    // two ticks at once never share one temporary file.
    if (auto written = write_file_atomic(fs::path(summary_path), out); !written)
        return fail("write: {}", written.error());
    return ok();
}

}  // namespace corvane::recordings
