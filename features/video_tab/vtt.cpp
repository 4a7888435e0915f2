/*
 * Reads timestamps and WebVTT text into seconds and cues without throwing on malformed input.
 * parse_vtt splits the text into lines, looks for timing lines and hands the two times of each to
 * parse_ts, which splits at colons and has parse_number judge each piece. White space is
 * recognised from raw UTF-8 bytes by space_at, which the trimming and the word search share. A
 * time that does not read travels up as an empty optional and drops only its cue.
 */
#include "features/video_tab/video_tab.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane::video_tab {
namespace {

// Length of the white-space character (Unicode White_Space) starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // Bytes are compared as unsigned because plain char may be signed, and then no byte would ever
    // equal 0xc2.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xa0)) return 2;
    // The remaining forms take three bytes; a sequence cut off by the end of the text counts as no
    // space.
    if (i + 2 >= s.size()) return 0;
    unsigned c1 = byte(i + 1), c2 = byte(i + 2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                      // U+1680
    // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                      // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                      // U+3000
    return 0;
}

// Tries lengths 1 to 3 and accepts one only if the character starting there has exactly that
// length. For a text ending in the bytes c2 a0, length 1 sees a lone a0 and fails, and length 2
// matches.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len) return len;
    return 0;
}

std::string_view trim(std::string_view s) {
    std::size_t n;
    while (!s.empty() && (n = space_at(s, 0)) > 0) s.remove_prefix(n);
    while (!s.empty() && (n = space_before(s, s.size())) > 0) s.remove_suffix(n);
    return s;
}

// Only `a` is folded, so `b` must be passed in lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The decimal grammar of one piece: [+-] then digits with an optional fraction (digits on at
// least one side of the point) and an optional exponent, or inf / infinity / nan in any case.
std::optional<double> parse_number(std::string_view text) {
    // The sign is taken off here because from_chars accepts no leading plus; it is put back on the
    // result at the end.
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    // "5." and ".5" pass, while "." and an empty piece fail, so "1::2" is no timestamp.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // Anything left over refuses the whole piece, such as the comma in "1,5" or a trailing blank.
    if (i != body.size()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return std::nullopt;
    // Out of range: from_chars leaves the value alone; the grammar says it is still a number.
    if (ec == std::errc::result_out_of_range) {
        bool tiny = false;
        auto e = body.find_first_of("eE");
        if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') tiny = true;
        // "1e999" becomes infinity and "1e-999" becomes 0.
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

}  // namespace

// Weights the pieces from the right: "1:30" is 1 * 60 + 30 = 90 and "01:02:03.5" is 3600 + 120 +
// 3.5 = 3723.5. Pieces are not held below 60, so "90:00" is 5400.
std::optional<double> parse_ts(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    if (pieces.size() > 3) return std::nullopt;
    std::vector<double> values;
    for (auto piece : pieces) {
        auto value = parse_number(piece);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    if (values.size() == 1) return values[0];
    if (values.size() == 2) return values[0] * 60 + values[1];
    return values[0] * 3600 + values[1] * 60 + values[2];
}

std::vector<VttCue> parse_vtt(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        // A carriage return goes only as part of a line break; a last line without a newline keeps
        // it.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }

    std::vector<VttCue> cues;
    std::size_t i = 0;
    while (i < lines.size()) {
        std::string_view line = lines[i++];
        auto arrow = line.find("-->");
        if (arrow == std::string_view::npos) continue;
        std::string_view start_text = trim(line.substr(0, arrow));
        std::string_view rest = line.substr(arrow + 3);
        std::size_t n;
        while (!rest.empty() && (n = space_at(rest, 0)) > 0) rest.remove_prefix(n);
        // The end time stops at the first white space, which leaves cue settings out: "00:01.000
        // --> 00:04.000 align:start" gives 1 and 4.
        std::size_t word_end = 0;
        while (word_end < rest.size() && space_at(rest, word_end) == 0) ++word_end;
        auto start_sec = parse_ts(start_text);
        auto end_sec = parse_ts(rest.substr(0, word_end));
        // Only the timing line has been consumed here, so the lines after it are searched for a
        // timing line in their turn.
        if (!start_sec || !end_sec) continue;
        VttCue cue{{}, *start_sec, *end_sec};
        bool first = true;
        while (i < lines.size()) {
            std::string_view body = lines[i++];
            // The blank line that ends a cue is consumed with it. Lines before it are not checked
            // for an arrow, so one containing "-->" stays cue text. A cue with no lines is still
            // added, with empty text.
            if (trim(body).empty()) break;
            if (!first) cue.text += '\n';
            cue.text += body;
            first = false;
        }
        cues.push_back(std::move(cue));
    }
    return cues;
}

}  // namespace corvane::video_tab
