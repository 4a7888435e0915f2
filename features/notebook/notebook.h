#pragma once
// Notebook files (".htmlnote"): a JSON document of handwritten pages, text boxes and pictures that
// the front-end's notebook editor writes. Here: the cover that file lists and paired devices show.
#include "core/json_record.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::notebook {

// Cover drawing: the page's fractions are multiplied by the canvas size.
inline constexpr double kCanvasWidth = 1240;
inline constexpr double kCanvasHeight = 1754;
inline constexpr size_t kMaxCoverStrokes = 400;

struct NotebookCover {
    std::optional<std::string> png;    // the first page's handwriting PNG (Base64), unchanged
    std::optional<std::string> svg;    // a drawing of the first page's strokes
    std::optional<std::string> title;  // trimmed; null when empty
    uint64_t pages = 0;
    bool operator==(const NotebookCover&) const = default;
};

// Never fails: a file that cannot be read or parsed gives the empty cover.
NotebookCover read_cover(const std::filesystem::path& path);
// The cover of a parsed document.
NotebookCover cover_of(const json& document);
// The drawing of one page's `deskInk` list; none when a stroke is malformed or nothing is drawn.
std::optional<std::string> cover_svg(const json& desk_ink);

// notebook_cover (asynchronous, on the blocking pool).
void register_commands(commands::CommandTable& table);

}  // namespace corvane::notebook

namespace corvane {
template <>
struct Record<notebook::NotebookCover> {
    using T = notebook::NotebookCover;
    static constexpr std::string_view name = "NotebookCover";
    static constexpr auto fields = std::tuple{
        field("png", &T::png, null_if_absent),
        field("svg", &T::svg, null_if_absent),
        field("title", &T::title, null_if_absent),
        field("pages", &T::pages),
    };
};
}  // namespace corvane
