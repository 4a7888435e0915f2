#include "features/map/recordings.h"

#include "core/text.h"
#include "features/map/db.h"
#include "features/map/scan.h"
#include "features/map/sqlite_util.h"
#include "features/map/text_util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace corvane::map {

namespace {

constexpr size_t kSummaryChars = 500;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// `path` relative to `base` when it lies inside it, by whole components after both are
// normalised ("a/./b", "a/x/../b"); nothing otherwise.
std::optional<fs::path> inside(const fs::path& base, const fs::path& path) {
    fs::path normal_base = base.lexically_normal();
    fs::path normal_path = path.lexically_normal();
    auto b = normal_base.begin(), p = normal_path.begin();
    for (; b != normal_base.end(); ++b) {
        if (b->empty()) continue;  // the trailing separator of "ws/"
        if (p == normal_path.end() || *p != *b) return std::nullopt;
        ++p;
    }
    fs::path rest;
    for (; p != normal_path.end(); ++p) rest /= *p;
    if (rest.empty() || *rest.begin() == "..") return std::nullopt;
    return rest;
}

}  // namespace

std::string recording_map_summary(std::string_view text) {
    bool in_section = false;
    std::optional<std::string> section_line, first_line;
    std::vector<std::string> sub_headings;
    while (true) {
        size_t lf = text.find('\n');
        std::string_view raw = text.substr(0, lf);
        if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = trim_white_space(raw);

        if (starts_with(line, "## ")) {
            std::string_view heading = line.substr(3);
            std::string lowered = to_lower_unicode(heading);
            in_section = heading.find("한 줄") != std::string_view::npos || lowered.find("summary") != std::string::npos ||
                         lowered.find("tl;dr") != std::string::npos;
        } else if (line.size() > 4 && starts_with(line, "### ")) {
            std::string_view sub = trim_white_space(line.substr(4));
            if (!sub.empty()) sub_headings.emplace_back(sub);
        } else if (line.empty() || starts_with(line, "#") || starts_with(line, "- [") || starts_with(line, "|")) {
            // headings of other levels, checklist items and table rows say nothing on their own
        } else {
            if (in_section && !section_line) section_line = std::string(line);
            if (!first_line) first_line = std::string(line);
        }

        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }

    std::string out = section_line ? *section_line : first_line ? *first_line : std::string();
    if (!sub_headings.empty()) {
        out += " — ";
        for (size_t i = 0; i < sub_headings.size(); ++i) {
            if (i) out += ", ";
            out += sub_headings[i];
        }
    }
    out.resize(prefix_bytes(out, kSummaryChars));
    return out;
}

std::string recording_rel_path(std::string_view workspace, std::string_view summary_path) {
    fs::path path{std::string(summary_path)};
    if (auto rest = inside(fs::path(std::string(workspace)), path)) {
        std::string rel = to_utf8_lossy(rest->native());
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return rel;
    }
    // Outside the workspace: a key of its own, so a summary named like a workspace document can
    // never turn that document's row into a recording.
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec).lexically_normal();
    if (ec) absolute = path.lexically_normal();
    std::string tag = md5_hex(absolute.native()).substr(0, 8);
    return "external/" + tag + "/" + to_utf8_lossy(path.filename().native());
}

Result<void> add_recording_to_map(std::string_view workspace, std::string_view summary_path) {
    fs::path path{std::string(summary_path)};
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || path.extension() != ".md") return fail("summary file not found");

    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("read summary: {}", std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("read summary: {}", std::strerror(errno));
    if (!is_valid_utf8(text)) return fail("read summary: {}", "stream did not contain valid UTF-8");

    const std::string summary = recording_map_summary(text);
    const std::string rel_path = recording_rel_path(workspace, summary_path);
    const std::string abs_path = to_utf8_lossy(summary_path);
    const std::string content_hash = md5_hex(text);
    const std::string doc_date = file_mtime_iso(path);
    const std::string now = map_time_now();

    Db db = TRY(open_db(workspace));
    auto insert = Stmt::prepare(
        db,
        "INSERT INTO documents (rel_path, abs_path, doc_date, content_hash, type, summary, source, extracted_at, "
        "extractor_model) VALUES (?1, ?2, ?3, ?4, 'recording', ?5, 'human', ?6, 'recording-hub') "
        "ON CONFLICT(rel_path) DO UPDATE SET abs_path = excluded.abs_path, doc_date = excluded.doc_date, "
        "content_hash = excluded.content_hash, summary = excluded.summary, extracted_at = excluded.extracted_at, "
        "type = 'recording', source = 'human'");
    if (!insert) return fail("insert recording node: {}", insert.error());
    // (string_view: a std::string would match both text overloads)
    insert->bind(1, std::string_view(rel_path))
        .bind(2, std::string_view(abs_path))
        .bind(3, std::string_view(doc_date))
        .bind(4, std::string_view(content_hash))
        .bind(5, std::string_view(summary))
        .bind(6, std::string_view(now));
    if (auto done = insert->run(); !done) return fail("insert recording node: {}", done.error());
    return ok();
}

}  // namespace corvane::map
