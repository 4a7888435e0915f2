#include "features/map/doc_text.h"

#include "core/text.h"
#include "features/map/text_util.h"

#include <vector>

namespace corvane::map {

namespace {

constexpr size_t kBodyChars = 12'000;
constexpr size_t kHeadingBudget = 2'000;

std::string doc_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// Lines at line feeds, without the carriage return of a CRLF ending.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// Tags dropped with nothing in their place: "<" opens a tag, ">" closes it, and both
// brackets and everything inside a tag go.
std::string strip_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out.push_back(c);
    }
    return out;
}

// Every run of white space within a line becomes one space, the line trimmed.
std::string collapse_white_space(std::string_view line) {
    std::string out;
    bool pending_space = false;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = pos;
        char32_t c = next_char(line, pos);
        if (is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(line.substr(start, pos - start));
    }
    return out;
}

std::string normalize_lines(std::string_view text) {
    std::string out;
    bool previous_empty = false;
    for (std::string_view raw : split_lines(text)) {
        std::string line = collapse_white_space(raw);
        if (!line.empty()) {
            out += line;
            out += '\n';
            previous_empty = false;
        } else {
            if (!previous_empty) out += '\n';
            previous_empty = true;
        }
    }
    return std::string(trim_white_space(out));
}

std::vector<std::string> markdown_headings(std::string_view text) {
    std::vector<std::string> headings;
    for (std::string_view line : split_lines(text)) {
        size_t pos = 0;
        while (pos < line.size()) {
            size_t before = pos;
            if (!is_white_space(next_char(line, pos))) {
                pos = before;
                break;
            }
        }
        std::string_view rest = line.substr(pos);
        if (rest.empty() || rest.front() != '#') continue;
        size_t text_start = rest.find_first_not_of('#');
        rest = text_start == std::string_view::npos ? std::string_view() : rest.substr(text_start);
        std::string_view heading = trim_white_space(rest);
        if (!heading.empty()) headings.emplace_back(heading);
    }
    return headings;
}

}  // namespace

std::string remove_html_block(std::string_view text, std::string_view tag) {
    const std::string lowered = doc_lower_ascii(text);
    const std::string open = "<" + doc_lower_ascii(tag);
    const std::string close = "</" + doc_lower_ascii(tag) + ">";
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = lowered.find(open, pos);
        if (start == std::string::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, start - pos));
        size_t end = lowered.find(close, start);
        if (end == std::string::npos) break;  // an unclosed block runs to the end
        pos = end + close.size();
    }
    return out;
}

std::string prepare_doc_text(std::string_view input, bool is_html) {
    // Files are read as bytes; counting and cutting below need whole characters.
    std::string text = is_valid_utf8(input) ? std::string(input) : to_utf8_lossy(input);
    const std::string original = text;

    if (is_html) {
        text = remove_html_block(text, "script");
        text = remove_html_block(text, "style");
        text = strip_tags(text);
        // One level only, "&amp;" last, so an escaped entity stays an entity.
        replace_all(text, "&lt;", "<");
        replace_all(text, "&gt;", ">");
        replace_all(text, "&quot;", "\"");
        replace_all(text, "&#39;", "'");
        replace_all(text, "&nbsp;", " ");
        replace_all(text, "&amp;", "&");
    }

    std::string normalized = normalize_lines(text);
    size_t cut = prefix_bytes(normalized, kBodyChars);
    if (cut == normalized.size()) return normalized;

    std::string out = normalized.substr(0, cut);
    if (is_html) return out + "\n\n[TRUNCATED]";

    std::vector<std::string> headings = markdown_headings(original);
    if (headings.empty()) return out;
    out += "\n\n[TRUNCATED — REMAINING SECTION HEADERS]\n";
    size_t budget = kHeadingBudget;
    for (const std::string& heading : headings) {
        if (budget == 0) break;
        std::string item = "- " + heading + "\n";
        size_t bytes = prefix_bytes(item, budget);
        budget -= char_count(std::string_view(item).substr(0, bytes));
        out.append(item, 0, bytes);
    }
    return out;
}

}  // namespace corvane::map
