#pragma once
// Slices of a document chosen by an anchor, so an agent can quote exactly what the user sees:
// a Markdown section under a heading, an HTML element by id or a section by heading, a range of
// workbook cells, a stretch of a video's subtitles or transcript.
#include "core/result.h"
#include "features/bridge/records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::outlines {

struct Citation {
    std::string content;
    std::string content_type;  // "markdown", "html" or "text"
    bool operator==(const Citation&) const = default;
};

// A citation is answered whole, so one that would grow beyond this is refused instead.
inline constexpr std::size_t max_citation_bytes = std::size_t{32} << 20;

// Anchor: an optional "heading:" prefix, then part of a heading's text (any letter case); empty
// or "*" for the whole file. The section runs to the next heading of the same or a higher level.
Result<Citation> cite_md(const std::filesystem::path& path, std::string_view anchor);

// "id:NAME" answers the element with that id (a void element: its start tag); otherwise the
// anchor is part of a heading element's text, and the answer runs from that heading to the next
// one of the same or a higher level.
Result<Citation> cite_html(const std::filesystem::path& path, std::string_view anchor);

// Anchor: an optional "cell:" prefix, an optional "Sheet!", then "*" or nothing for the used
// range, one cell ("B2") or a range ("A1:C3"). Rows end in a line feed, cells are separated by
// tabs, after a "[Sheet]" line.
Result<Citation> cite_xlsx(const std::filesystem::path& path, std::string_view anchor);

}  // namespace corvane::outlines
