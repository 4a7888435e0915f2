/*
 * Builds a notebook's cover from its JSON: the page count, the title, and the first page's stored
 * picture and a drawing of its strokes. read_cover loads and parses the file, cover_of picks out
 * the fields, and cover_svg turns strokes given as fractions of the page into SVG paths. Fields of
 * an unexpected type are passed over, so a damaged part costs only its own piece of the cover.
 */
#include "features/notebook/notebook.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "features/workspace/create.h"

#include <charconv>
#include <cstdio>

namespace corvane::notebook {
namespace {

constexpr const char* kDefaultColour = "#141414";
constexpr double kDefaultWidth = 4.96;  // 0.004 of the canvas width

// Fixed notation, one digit after the point.
void append_one_decimal(std::string& out, double value) {
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%.1f", value);
    // snprintf returns the length the full text would have had, so a huge value must be cut to the
    // 63 characters the buffer really holds.
    if (n > 0) out.append(buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer - 1)));
}

// The shortest text that reads back as the same value; whole numbers without a fraction.
std::string shortest(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "1";
    return std::string(buffer, end);
}

// Accepts just '#' and six hex digits. The colour is put into an SVG attribute without escaping,
// so quotes or markup must not get through.
bool is_hex_colour(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 7 || text[0] != '#') return false;
    for (size_t i = 1; i < 7; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Null when the value is no object or lacks the key. The pointer is into `object` and lasts only
// as long as that does.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> cover_svg(const json& desk_ink) {
    if (!desk_ink.is_array()) return std::nullopt;
    std::string paths;
    size_t drawn = 0;
    size_t seen = 0;
    for (const json& stroke : desk_ink) {
        // The 401st stroke ends the loop, so strokes beyond the limit are neither drawn nor
        // checked.
        if (seen++ == kMaxCoverStrokes) break;  // skipped strokes count too
        const json* points = member(stroke, "p");
        // One malformed stroke gives up the whole drawing, while a stroke of fewer than two points
        // is only skipped, having no line to draw.
        if (!points || !points->is_array()) return std::nullopt;
        if (points->size() < 2) continue;
        std::string d;
        for (size_t i = 0; i < points->size(); ++i) {
            const json& point = (*points)[i];
            if (!point.is_array() || point.size() < 2 || !point[0].is_number() || !point[1].is_number())
                return std::nullopt;
            // The points [0.5, 0.5] and [0.6, 0.5] become "M620.0 877.0L744.0 877.0".
            d += i == 0 ? 'M' : 'L';
            append_one_decimal(d, point[0].get<double>() * kCanvasWidth);
            d += ' ';
            append_one_decimal(d, point[1].get<double>() * kCanvasHeight);
        }
        const json* colour = member(stroke, "c");
        const json* width = member(stroke, "w");
        const json* opacity = member(stroke, "a");
        paths += "<path d=\"" + d + "\" fill=\"none\" stroke=\"";
        paths += colour && is_hex_colour(*colour) ? colour->get<std::string>() : kDefaultColour;
        paths += "\" stroke-width=\"";
        // The width is a fraction of the canvas width: 0.01 gives "12.4", and the default is
        // rounded to "5.0".
        append_one_decimal(paths, width && width->is_number() ? width->get<double>() * kCanvasWidth : kDefaultWidth);
        paths += "\" stroke-opacity=\"";
        paths += shortest(opacity && opacity->is_number() ? opacity->get<double>() : 1.0);
        paths += "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>";
        ++drawn;
    }
    if (drawn == 0) return std::nullopt;
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1240 1754\">"
           "<rect width=\"1240\" height=\"1754\" fill=\"#fdfdfb\"/>" +
           paths + "</svg>";
}

NotebookCover cover_of(const json& document) {
    NotebookCover cover;
    const json* pages = member(document, "pages");
    if (pages && pages->is_array()) cover.pages = pages->size();
    if (const json* title = member(document, "title"); title && title->is_string()) {
        auto trimmed = workspace::trim_unicode_whitespace(title->get_ref<const std::string&>());
        if (!trimmed.empty()) cover.title = std::move(trimmed);
    }
    // The title and count are already set, so a notebook without pages still shows those.
    if (!pages || !pages->is_array() || pages->empty()) return cover;
    const json& first = pages->front();
    if (const json* png = member(first, "png"); png && png->is_string() && !png->get_ref<const std::string&>().empty())
        cover.png = png->get<std::string>();
    // The drawing is made even when a PNG was found; both can be present.
    if (const json* ink = member(first, "deskInk")) cover.svg = cover_svg(*ink);
    return cover;
}

NotebookCover read_cover(const std::filesystem::path& path) {
    try {
        auto bytes = read_file_bytes(path);
        if (!bytes || !is_valid_utf8(*bytes)) return {};
        auto document = parse_strict(*bytes);
        if (!document) return {};
        return cover_of(*document);
    } catch (const std::exception&) {
        // Also catches what the JSON library throws while the cover is being built, not just read
        // errors.
        return {};
    }
}

}  // namespace corvane::notebook
