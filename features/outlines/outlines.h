#pragma once
// The structure of a document an agent sees in a viewer pane, without reading it whole: the
// headings of Markdown and HTML, the sheets of a workbook with their sizes, the subtitle cues of
// a video. Plain functions without state; the bridge's "outline" kind calls them.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "features/bridge/records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::outlines {

namespace fs = std::filesystem;

// Documents are read whole into memory, so anything larger is refused with a clear message.
inline constexpr std::uint64_t max_document_bytes = std::uint64_t{32} << 20;

// One heading of a Markdown or HTML file. `line` counts the line feeds before it.
struct HeadingItem {
    std::optional<std::string> id;  // HTML: the heading's id attribute; Markdown: always null
    int level = 0;
    std::uint64_t line = 0;
    std::string text;
};

// One sheet of a workbook: the size of its used range, or why it could not be read.
struct SheetItem {
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;
    std::string sheet;
};
struct SheetErrorItem {
    std::string error;
    std::string sheet;
};

// One subtitle cue (non-finite times are written as null).
struct CueItem {
    double end = 0;
    double start = 0;
    std::string text;
};

// The whole file as UTF-8 text. Errors are the reason alone: the system's text, "stream did not
// contain valid UTF-8", or the size refusal.
Result<std::string> read_document(const fs::path& path);

// Lines split at line feeds, a carriage return before one dropped, no empty line after a final
// line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The heading level of a Markdown line: 1 to 6 "#" after leading white space, then a space.
std::optional<int> markdown_heading_level(std::string_view line);

// Errors: the read error's text.
Result<json> outline_md(const fs::path& path);
Result<json> outline_html(const fs::path& path);
// Errors: "open xlsx: {}". A sheet that cannot be read is an item of its own.
Result<json> outline_xlsx(const fs::path& path);
// Cues of the video's WebVTT sidecar, else the live cues the viewer pushed, else none.
// Errors: "video path has no stem", the sidecar's read error.
Result<json> outline_video(const fs::path& path, const std::optional<std::vector<bridge::LiveCue>>& live_cues);

// The name without its last extension (".env" keeps its name); none for a path without a file
// name or a name that is not UTF-8.
std::optional<std::string> file_stem(const fs::path& path);

// "{stem}.vtt" beside the video when it is a regular file, else the first "{stem}.*.vtt" the
// folder listing yields (a language-tagged sidecar).
std::optional<fs::path> find_vtt_sidecar(const fs::path& video, std::string_view stem);

// "B12" -> (11, 1), zero-based (row, column). Errors: "bad A1 cell '{}': no column letters",
// "bad A1 cell '{}': no row number", "bad row in '{}'", "row in '{}' must be >= 1".
Result<std::pair<std::uint32_t, std::uint32_t>> parse_a1_cell(std::string_view cell);

}  // namespace corvane::outlines

namespace corvane {
template <>
struct Record<outlines::HeadingItem> {
    using T = outlines::HeadingItem;
    static constexpr std::string_view name = "HeadingItem";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, null_if_absent), field("level", &T::level, required),
        field("line", &T::line, required),   field("text", &T::text, required),
    };
};
template <>
struct Record<outlines::SheetItem> {
    using T = outlines::SheetItem;
    static constexpr std::string_view name = "SheetItem";
    static constexpr auto fields = std::tuple{
        field("cols", &T::cols, required), field("rows", &T::rows, required), field("sheet", &T::sheet, required)};
};
template <>
struct Record<outlines::SheetErrorItem> {
    using T = outlines::SheetErrorItem;
    static constexpr std::string_view name = "SheetErrorItem";
    static constexpr auto fields = std::tuple{field("error", &T::error, required), field("sheet", &T::sheet, required)};
};
template <>
struct Record<outlines::CueItem> {
    using T = outlines::CueItem;
    static constexpr std::string_view name = "CueItem";
    static constexpr auto fields = std::tuple{
        field("end", &T::end, required), field("start", &T::start, required), field("text", &T::text, required)};
};
}  // namespace corvane
