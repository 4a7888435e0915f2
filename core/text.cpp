#include "core/text.h"
#include "core/text_lines.h"

#include <fmt/format.h>

#include <cstring>

#include <array>
#include <cstdint>
#include <utility>

namespace corvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The allowed range of the byte after a lead byte; the bytes after that are always 80..BF.
// Narrowing the second byte is what rules out overlongs, surrogates and values past U+10FFFF.
struct LeadInfo {
    int length = 0;  // 0: not a lead byte
    uint8_t second_lo = 0x80;
    uint8_t second_hi = 0xBF;
};

LeadInfo lead_info(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

// Length of the valid sequence starting at `i`, or the negated length of the maximal invalid
// subpart there (at least 1).
int scan_sequence(std::string_view s, size_t i) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) return 1;
    LeadInfo info = lead_info(b);
    if (info.length == 0) return -1;
    int consumed = 1;
    for (int k = 1; k < info.length; ++k) {
        if (i + k >= s.size()) return -consumed;
        auto c = static_cast<uint8_t>(s[i + k]);
        uint8_t lo = k == 1 ? info.second_lo : 0x80;
        uint8_t hi = k == 1 ? info.second_hi : 0xBF;
        if (c < lo || c > hi) return -consumed;
        ++consumed;
    }
    return consumed;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_base64_table() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (size_t i = 0; i < kBase64Alphabet.size(); ++i)
        table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto kBase64Table = make_base64_table();

}  // namespace

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        int n = scan_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += -n;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, eight bytes at a time: long texts (an agent's file read is one line of
        // Base64) are nearly all of it.
        while (i + 8 <= bytes.size()) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        int n = scan_sequence(bytes, i);
        if (n < 0) return false;
        i += n;
    }
    return true;
}

std::string quoted_literal(std::string_view text) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    size_t i = 0;
    while (i < text.size()) {
        int n = scan_sequence(text, i);
        if (n < 0) {
            for (int k = 0; k < -n; ++k) {
                auto b = static_cast<uint8_t>(text[i + k]);
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 0xF];
            }
            i += -n;
            continue;
        }
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        char c = text[i++];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", static_cast<uint8_t>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// Whole files pass through here (the remote agent's reads and writes), so the loops write into
// storage sized once instead of appending a character at a time.
std::size_t base64_encode_to(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        o[0] = kBase64Alphabet[v >> 18 & 63];
        o[1] = kBase64Alphabet[v >> 12 & 63];
        o[2] = kBase64Alphabet[v >> 6 & 63];
        o[3] = kBase64Alphabet[v & 63];
        o += 4;
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        o[0] = kBase64Alphabet[v >> 18 & 63];
        o[1] = kBase64Alphabet[v >> 12 & 63];
        o[2] = '=';
        o[3] = '=';
        o += 4;
    } else if (rest == 2) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        o[0] = kBase64Alphabet[v >> 18 & 63];
        o[1] = kBase64Alphabet[v >> 12 & 63];
        o[2] = kBase64Alphabet[v >> 6 & 63];
        o[3] = '=';
        o += 4;
    }
    return static_cast<std::size_t>(o - out);
}

namespace {

bool outside_base64_alphabet(unsigned char c) {
    const auto letter = static_cast<unsigned char>((c | 0x20) - 'a');
    const auto digit = static_cast<unsigned char>(c - '0');
    return !(letter < 26 || digit < 10 || c == '+' || c == '/' || c == '=');
}

}  // namespace

bool is_base64_alphabet(std::string_view text) {
    // Sixteen bytes a step, without branches, which the compiler turns into vector instructions;
    // a table lookup per byte is four times slower on a file's text.
    using Lanes = unsigned char __attribute__((vector_size(16)));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    Lanes outside{};
    for (; i + sizeof(Lanes) <= text.size(); i += sizeof(Lanes)) {
        Lanes c;
        std::memcpy(&c, in + i, sizeof c);
        const Lanes letter = (c | 0x20) - 'a';
        const Lanes digit = c - '0';
        outside |= ~((letter < 26) | (digit < 10) | (c == '+') | (c == '/') | (c == '='));
    }
    uint64_t halves[2];
    std::memcpy(halves, &outside, sizeof halves);
    if (halves[0] | halves[1]) return false;
    for (; i < text.size(); ++i)
        if (outside_base64_alphabet(in[i])) return false;
    return true;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_to(bytes, out.data());
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    auto decoded = base64_decode_detailed(text);
    if (!decoded) return fail("invalid base64");
    return decoded;
}

namespace {

// One pass, left to right, so the first fault in the text is the one reported. The last group
// (one to four symbols, or the whole last quad) is read apart: only there may '=' stand.
// Writes the bytes at `out`, which may be the text itself: a group's three bytes go at or before
// the place of its four symbols, after they were read, and the last group is read whole before
// its bytes are written. Answers how many bytes it wrote.
Result<size_t> decode_base64_to(const unsigned char* in, size_t size, char* out) {
    constexpr char kPad = '=';
    const size_t rest = size % 4;
    // A lone trailing byte that is no symbol at all (a newline, say) is named before the length.
    if (rest == 1) {
        auto last = in[size - 1];
        if (last != kPad && kBase64Table[last] < 0) return fail("Invalid symbol {}, offset {}.", last, size - 1);
    }
    size_t body = size - rest;
    if (rest == 0) body = body >= 4 ? body - 4 : 0;

    char* o = out;
    for (size_t i = 0; i < body; i += 4) {
        int a = kBase64Table[in[i]], b = kBase64Table[in[i + 1]], c = kBase64Table[in[i + 2]], d = kBase64Table[in[i + 3]];
        if ((a | b | c | d) < 0) {
            for (size_t k = 0; k < 4; ++k)
                if (kBase64Table[in[i + k]] < 0) return fail("Invalid symbol {}, offset {}.", in[i + k], i + k);
        }
        uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        o[0] = static_cast<char>(v >> 16 & 0xFF);
        o[1] = static_cast<char>(v >> 8 & 0xFF);
        o[2] = static_cast<char>(v & 0xFF);
        o += 3;
    }

    size_t symbols = 0, pads = 0, first_pad = 0;
    uint8_t last_symbol = 0;
    uint32_t v = 0;
    for (size_t i = body; i < size; ++i) {
        auto byte = in[i];
        if (byte == kPad) {
            // Padding may only follow two or three symbols of the group.
            if (i - body < 2) return fail("Invalid symbol {}, offset {}.", byte, i);
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        if (pads > 0) return fail("Invalid symbol {}, offset {}.", static_cast<unsigned>(kPad), first_pad);
        int d = kBase64Table[byte];
        if (d < 0) return fail("Invalid symbol {}, offset {}.", byte, i);
        last_symbol = byte;
        v |= uint32_t(d) << (26 - 6 * symbols);
        ++symbols;
    }
    if (size != 0 && symbols < 2) return fail("Invalid input length: {}", body + symbols);
    if ((symbols + pads) % 4 != 0) return fail("Invalid padding");
    // A canonical encoder leaves the bits past the last whole byte zero; accepting others would
    // let two different texts stand for the same bytes.
    const size_t bytes = symbols * 6 / 8;
    const uint32_t unused = ~uint32_t{0} >> (bytes * 8);
    if ((v & unused) != 0) return fail("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1);
    for (size_t b = 0; b < bytes; ++b) *o++ = static_cast<char>(v >> (24 - 8 * b) & 0xFF);
    return static_cast<size_t>(o - out);
}

}  // namespace

Result<std::string> base64_decode_detailed(std::string_view text) {
    // Room for the last group's bytes too: filling the string exactly never makes it grow (and
    // copy a large payload) for the last one or two bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    auto written = TRY(decode_base64_to(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data()));
    out.resize(written);
    return out;
}

Result<void> base64_decode_in_place(std::string& text) {
    auto written = decode_base64_to(reinterpret_cast<const unsigned char*>(text.data()), text.size(), text.data());
    if (!written) {
        text.clear();
        return Failure(std::move(written).error());
    }
    text.resize(*written);
    return ok();
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace corvane

namespace corvane {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; an invalid lead byte counts as one byte that is
// no white space.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
    char32_t c = b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        auto next = static_cast<unsigned char>(s[i + k]);
        // A byte that does not continue the sequence ends it: the lead byte stands alone, so a
        // stray lead byte never swallows a real character such as a line end after it.
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms spell a character in more bytes than it needs; they are not that character.
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kShortest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
    return {c, len};
}

std::string without_cut_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        auto [c, len] = code_point_at(text, at);
        // A real U+FFFD takes three bytes; one byte answered as U+FFFD is a broken sequence.
        if (!(c == 0xFFFD && len == 1)) out.append(text.substr(at, len));
        at += len;
    }
    return out;
}

std::optional<std::string> nul_byte_fault(std::string_view name, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    return fmt::format("{} contains a NUL byte", name);
}

std::string_view first_chars(std::string_view text, size_t count) {
    size_t at = 0;
    for (size_t n = 0; n < count && at < text.size(); ++n) at += code_point_at(text, at).second;
    return text.substr(0, at);
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        auto [c, len] = code_point_at(text, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [c, len] = code_point_at(text, start);
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace corvane
