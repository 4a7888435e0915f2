#pragma once
// Module-private helpers for walking UTF-8 text by Unicode scalar values, which is how the map
// counts and cuts the texts it hands to models and the panel. The text must be valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::map {

// The scalar value at `pos` of valid UTF-8; `pos` moves past it.
inline char32_t next_char(std::string_view text, size_t& pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (pos + length > text.size()) {  // only for text that breaks the precondition
        pos = text.size();
        return 0xFFFD;
    }
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(pos + i) & 0x3F);
    pos += length;
    return c;
}

// How many bytes the first `count` scalar values of `text` take (all of it when it has fewer).
inline size_t prefix_bytes(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t n = 0; n < count && pos < text.size(); ++n) next_char(text, pos);
    return pos;
}

inline size_t char_count(std::string_view text) {
    size_t pos = 0, n = 0;
    while (pos < text.size()) {
        next_char(text, pos);
        ++n;
    }
    return n;
}

}  // namespace corvane::map
