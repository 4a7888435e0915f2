/*
 * Cuts the part an anchor names out of a Markdown, HTML or workbook file and returns it with its
 * content type. Each cite function reads its file afresh and keeps nothing between calls. Markdown
 * is handled line by line; HTML is searched as plain text, without building a tree, by finding
 * positions in a lowered copy and cutting the same positions from the original. Workbook cells are
 * instead printed into new text, one row per line. An anchor that matches nothing in Markdown or
 * HTML is an error, while a cell range with nothing in it still answers the sheet's title line.
 */
#include "features/outlines/citations.h"

#include "core/text.h"
#include "features/outlines/outlines.h"
#include "features/text_trim/text_trim.h"
#include "features/xlsx/xlsx.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace corvane::outlines {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Changes single bytes only, so the result has the same length as the input and an offset found in
// it is valid in the original. A full Unicode lowering can change the length and would break the
// cuts made in cite_html and cite_html_id.
std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A "heading:" prefix is taken off only when something could follow it.
std::string_view without_heading_prefix(std::string_view anchor) {
    if (anchor.size() >= 8 && starts_with(anchor, "heading:")) anchor.remove_prefix(8);
    return text_trim::trim(anchor);
}

constexpr std::array<std::string_view, 14> kVoidElements = {"br",   "hr",    "col",   "img",  "wbr",
                                                            "area", "base",  "link",  "meta", "embed",
                                                            "input", "param", "track", "source"};

Result<Citation> cite_html_id(const std::filesystem::path& path, const std::string& text, const std::string& lower,
                              std::string_view id) {
    auto not_found = [&] { return fail("element with id='{}' not found in {}", id, path.string()); };
    const std::string wanted = to_lower_unicode(id);
    auto in_double = lower.find(fmt::format("id=\"{}\"", wanted));
    auto in_single = lower.find(fmt::format("id='{}'", wanted));
    // npos is the largest value of its type, so the minimum is the earlier of the two matches, and
    // is npos only when both quote styles are missing.
    auto at = std::min(in_double, in_single);
    if (at == std::string::npos) return not_found();
    // The match lies inside a start tag, so the nearest "<" before it is taken as the start of the
    // element.
    auto lt = lower.rfind('<', at);
    if (lt == std::string::npos) return not_found();
    std::size_t name_end = lt + 1;
    while (name_end < lower.size() && !ascii_space(lower[name_end]) && lower[name_end] != '/' && lower[name_end] != '>')
        ++name_end;
    const std::string name = lower.substr(lt + 1, name_end - lt - 1);
    auto gt = lower.find('>', lt);
    if (name.empty() || gt == std::string::npos) return not_found();

    // Spaces before the ">" are dropped so that a self-closing tag written as "<path / >" still
    // shows its slash as the last character.
    std::string_view before_gt = std::string_view(lower).substr(lt, gt - lt);
    while (!before_gt.empty() && ascii_space(before_gt.back())) before_gt.remove_suffix(1);
    bool is_void = std::find(kVoidElements.begin(), kVoidElements.end(), name) != kVoidElements.end();
    // Neither form has an end tag to look for, so the start tag is the whole answer.
    if (is_void || (!before_gt.empty() && before_gt.back() == '/'))
        return Citation{text.substr(lt, gt - lt + 1), "html"};

    const std::string end_tag = fmt::format("</{}>", name);
    const std::string open_tag = fmt::format("<{}", name);
    // Counts the open elements of this name, beginning with the cited one. In <div
    // id="a"><div></div></div> the inner start tag raises it to 2, the first end tag lowers it to
    // 1 and the second to 0, so the cut ends after the outer end tag.
    std::size_t depth = 1;
    std::size_t cursor = gt + 1;
    for (;;) {
        auto close = lower.find(end_tag, cursor);
        // An element that is never closed is reported as not found instead of running on to the
        // end of the file.
        if (close == std::string::npos) return not_found();
        auto open = lower.find(open_tag, cursor);
        // Whichever tag comes first is handled first; taking the end tag while a nested start tag
        // lies before it would close the cited element too early.
        if (open != std::string::npos && open < close) {
            std::size_t after = open + open_tag.size();
            // "<divider" is not a "<div".
            bool other_element = after < lower.size() &&
                                 (std::isalnum(static_cast<unsigned char>(lower[after])) || lower[after] == '_' ||
                                  lower[after] == '-');
            if (!other_element) ++depth;
            cursor = after;
            continue;
        }
        --depth;
        cursor = close + end_tag.size();
        if (depth == 0) return Citation{text.substr(lt, cursor - lt), "html"};
    }
}

// "<h" followed by a digit 1 to 6 at `at`; 0 otherwise.
int heading_digit_at(const std::string& lower, std::size_t at) {
    // Gives 2 for "<h2", and 0 for "<hr", "<html" or a "<h" cut off by the end of the text.
    if (at + 2 >= lower.size()) return 0;
    char digit = lower[at + 2];
    return digit >= '1' && digit <= '6' ? digit - '0' : 0;
}

// Shortest decimal that reads back to the same number, without exponent; whole numbers without
// a fraction.
std::string number_text(double value) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
    // Fixed notation can be long: 1e300 takes 301 characters and 5e-324 takes 326, both of which
    // fit.
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

std::string cell_text(const xlsx::CellValue& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const std::string& text) const {
            std::string out = text;
            // Tabs separate cells and line feeds end rows in the answer, so either one inside a
            // cell would shift the columns or split the row.
            for (auto& c : out)
                if (c == '\t' || c == '\n') c = ' ';
            return out;
        }
        std::string operator()(double number) const { return number_text(number); }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
        std::string operator()(const xlsx::IsoText& iso) const { return iso.text; }
        std::string operator()(const xlsx::CellError& error) const { return fmt::format("#ERR({})", error.name); }
    };
    return std::visit(Visitor{}, value);
}

// Both corners belong to the range, so a single cell has equal first and last values.
struct CellRange {
    std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
};

}  // namespace

Result<Citation> cite_md(const std::filesystem::path& path, std::string_view anchor) {
    auto text = TRY(read_document(path));
    std::string_view wanted = without_heading_prefix(anchor);
    if (wanted.empty() || wanted == "*") return Citation{std::move(text), "markdown"};
    const std::string lowered = to_lower_unicode(wanted);
    auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto level = markdown_heading_level(lines[i]);
        // The first heading that contains the text wins; later matches are not looked at.
        if (!level || to_lower_unicode(lines[i]).find(lowered) == std::string::npos) continue;
        std::size_t end = i + 1;
        for (; end < lines.size(); ++end) {
            auto next = markdown_heading_level(lines[end]);
            // A smaller number is a higher level. A section under "## Setup" keeps its "###"
            // headings and stops at the next "##" or "#", or at the end of the file.
            if (next && *next <= *level) break;
        }
        std::string content;
        for (std::size_t k = i; k < end; ++k) {
            // Line feeds go between the lines only, so the section does not end in one that was
            // added here.
            if (k > i) content += '\n';
            content += lines[k];
        }
        return Citation{std::move(content), "markdown"};
    }
    return fail("no heading containing '{}' in {}", lowered, path.string());
}

Result<Citation> cite_html(const std::filesystem::path& path, std::string_view anchor) {
    auto text = TRY(read_document(path));
    const std::string lower = ascii_lowered(text);
    if (starts_with(anchor, "id:")) {
        std::string_view id = text_trim::trim(anchor.substr(3));
        if (id.empty()) return fail("id anchor is empty");
        return cite_html_id(path, text, lower, id);
    }
    std::string_view wanted = without_heading_prefix(anchor);
    if (wanted.empty() || wanted == "*") return Citation{std::move(text), "html"};
    const std::string lowered = to_lower_unicode(wanted);

    std::size_t pos = 0;
    for (;;) {
        auto s = lower.find("<h", pos);
        if (s == std::string::npos || s + 2 >= lower.size()) break;
        int level = heading_digit_at(lower, s);
        // Tags such as "<hr" and "<header" also begin with "<h"; the search steps over them and
        // goes on.
        if (level == 0) {
            pos = s + 2;
            continue;
        }
        auto close = lower.find(fmt::format("</h{}>", level), s + 3);
        if (close == std::string::npos) break;
        // 5 is the length of an end tag such as "</h2>".
        std::size_t element_end = close + 5;
        if (std::string_view(lower).substr(s, element_end - s).find(lowered) == std::string_view::npos) {
            pos = element_end;
            continue;
        }
        // Without a later heading of the same or a higher level, the section runs to the end of
        // the file.
        std::size_t end = text.size();
        for (auto next = lower.find("<h", element_end); next != std::string::npos; next = lower.find("<h", next + 2)) {
            int next_level = heading_digit_at(lower, next);
            if (next_level != 0 && next_level <= level) {
                end = next;
                break;
            }
        }
        return Citation{text.substr(s, end - s), "html"};
    }
    return fail("no heading containing '{}' in {}", wanted, path.string());
}

Result<Citation> cite_xlsx(const std::filesystem::path& path, std::string_view anchor) {
    // A bare "cell:" becomes an empty anchor, which stands for the used range of the first sheet.
    if (anchor.size() > 4 && starts_with(anchor, "cell:")) anchor.remove_prefix(5);
    anchor = text_trim::trim(anchor);
    std::optional<std::string> sheet_name;
    // "Data!B2:C3" gives the sheet "Data" and the cells "B2:C3"; without a "!" the first sheet of
    // the workbook is used.
    if (auto bang = anchor.find('!'); bang != std::string_view::npos) {
        sheet_name = std::string(anchor.substr(0, bang));
        anchor.remove_prefix(bang + 1);
    }
    std::string_view cells = text_trim::trim(anchor);

    struct stat st {};
    // The size is checked before the workbook is opened. If stat fails or the path is not a
    // regular file, this check is passed over and opening the file decides.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_document_bytes)
        return fail("open xlsx: {} is {} bytes, over the {} MiB limit for reading a document whole", path.string(),
                    static_cast<std::uint64_t>(st.st_size), max_document_bytes >> 20);
    auto workbook = xlsx::Workbook::open(path);
    if (!workbook) return fail("open xlsx: {}", workbook.error());
    if (!sheet_name) {
        if (workbook->sheet_names().empty()) return fail("no sheets in workbook");
        sheet_name = workbook->sheet_names().front();
    }
    auto sheet = workbook->read_sheet(*sheet_name);
    if (!sheet) return fail("read sheet '{}': {}", *sheet_name, sheet.error());

    // The range asked for, then cut back at the used range's last row and column: rows and
    // columns past it hold nothing, and "A1:XFD1048576" must not print a billion empty cells.
    std::optional<CellRange> range;
    if (cells.empty() || cells == "*") {
        if (!sheet->empty())
            range = CellRange{sheet->first_row(), sheet->first_col(), sheet->last_row(), sheet->last_col()};
    } else {
        auto colon = cells.find(':');
        auto first = TRY(parse_a1_cell(text_trim::trim(cells.substr(0, colon))));
        // A single cell is a range whose two corners are the same.
        auto last = first;
        if (colon != std::string_view::npos) last = TRY(parse_a1_cell(text_trim::trim(cells.substr(colon + 1))));
        // Sorting the corners lets "C3:A1" mean the same as "A1:C3". The pairs hold the row first,
        // then the column.
        CellRange asked{std::min(first.first, last.first), std::min(first.second, last.second),
                        std::max(first.first, last.first), std::max(first.second, last.second)};
        if (!sheet->empty()) {
            asked.last_row = std::min(asked.last_row, sheet->last_row());
            asked.last_col = std::min(asked.last_col, sheet->last_col());
            // A range that starts past the used cells ends up with first greater than last; it
            // stays unset and only the "[Sheet]" line is answered.
            if (asked.first_row <= asked.last_row && asked.first_col <= asked.last_col) range = asked;
        }
    }

    std::string content = fmt::format("[{}]\n", *sheet_name);
    if (range) {
        // The counters are wider than the 32-bit bounds, so stepping past the largest possible
        // last row cannot wrap to 0 and loop for ever.
        for (std::uint64_t row = range->first_row; row <= range->last_row; ++row) {
            for (std::uint64_t col = range->first_col; col <= range->last_col; ++col) {
                if (col > range->first_col) content += '\t';
                // An empty cell adds no text, but its tab is already written, so later cells keep
                // their column.
                if (const auto* value = sheet->at(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col)))
                    content += cell_text(*value);
                // Checked after each cell, so the text stops growing at most one cell past the
                // limit.
                if (content.size() > max_citation_bytes)
                    return fail("the cited range is over {} MiB of text; cite a smaller range", max_citation_bytes >> 20);
            }
            content += '\n';
        }
    }
    return Citation{std::move(content), "text"};
}

}  // namespace corvane::outlines
