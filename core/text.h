#pragma once
// Text at the edges of the system: bytes from files, programs and the network become UTF-8 we
// can put in JSON, and binary payloads travel as base64.
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// Replaces each maximal invalid subpart with one U+FFFD, the same way browsers and Rust's
// from_utf8_lossy do, so the replacement count matches what other tools show for the same bytes.
std::string to_utf8_lossy(std::string_view bytes);

// `text` without the ASCII white space (space, tab, CR, LF, VT, FF) at either end.
std::string_view trim_blanks(std::string_view text);

// A TCP port written in decimal: one optional leading "+", then digits only, at most 65535.
// Nothing is trimmed.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

// Unicode's White_Space property (tab through carriage return, space, NEL, no-break space, the
// Ogham and typographic spaces, the line and paragraph separators, ideographic space).
bool is_white_space(char32_t c);

// The code point of the UTF-8 sequence at byte `i` of `s` (which must be inside `s`) and its
// length. A byte that does not start a complete, shortest-form sequence stands alone as U+FFFD.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i);

// The first `count` characters (code points, a stray byte counting as one) of UTF-8 `text`, or
// all of it: cuts for messages and prompts never end inside a character.
std::string_view first_chars(std::string_view text, size_t count);

// A text that names a path must hold no NUL byte: every system call reads it only up to the
// first one, so "keep\0.bak" would act on "keep". Answers "{name} contains a NUL byte" for such
// a text, nothing for any other.
std::optional<std::string> nul_byte_fault(std::string_view name, std::string_view text);

// `text` without the bytes of characters cut short or not UTF-8 at all. A reader's error quotes
// the input it stopped at byte by byte ("last read: '…'"), which may end inside a character;
// the message is cut before it instead.
std::string without_cut_characters(std::string_view text);

// `text` (UTF-8) without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// Surrogates, overlong forms and code points above U+10FFFF are invalid.
bool is_valid_utf8(std::string_view bytes);

// The text as a quoted literal, the way error messages show a name or a path: in double quotes,
// a backslash before a double quote or a backslash, \t \r \n and \0 for those characters, other
// control characters as \u{1b} (hex), and every byte that is not part of valid UTF-8 as \xFF.
std::string quoted_literal(std::string_view text);

// Unicode Normalization Form C, so that names typed or stored decomposed ("e" + U+0301) compare
// equal to their precomposed form ("é"). Text that is not valid UTF-8 comes back unchanged.
std::string to_nfc(std::string_view utf8);

// Unicode lower case with the full mappings of the root locale (so "İ" becomes "i̇", three bytes,
// and a final sigma becomes "ς"), as Python's str.lower() does. Text that is not valid UTF-8 has
// its invalid bytes replaced first. ASCII-only text takes a fast path.
std::string to_lower_unicode(std::string_view utf8);

// Standard alphabet, '=' padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// The same text written at `out`, which has room for base64_encoded_size(bytes.size()) chars;
// answers how many it wrote. For writers that encode a large payload a stretch at a time into
// one buffer of their own.
std::size_t base64_encode_to(std::string_view bytes, char* out);
constexpr std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Whether every byte is of the standard alphabet or '=': text that travels in a JSON string as it
// is, with nothing to escape. Many bytes at a time, for texts of many megabytes.
bool is_base64_alphabet(std::string_view text);

// Strict: anything but a canonical encoding (bad character, length, padding, or non-zero unused
// bits in the last character) fails with "invalid base64".
Result<std::string> base64_decode(std::string_view text);

// The same strict decoding, with a message that says what is wrong and where (offsets count
// bytes from 0, symbols are written as their byte value):
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet, or a misplaced '='
//   "Invalid input length: {n}"                     a last group of one symbol (n counts the symbols)
//   "Invalid padding"                               missing or extra '=' at the end
//   "Invalid last symbol {byte}, offset {offset}."  the last symbol carries bits past the data
// Agents read these when a pasted image does not decode, so they must point at the fault.
Result<std::string> base64_decode_detailed(std::string_view text);

// base64_decode_detailed into the text's own storage, for payloads too large to hold twice: the
// bytes are never longer than their text, so each group lands where symbols already read were.
// On success `text` holds the bytes (its capacity unchanged); on failure, the same message and
// `text` cleared.
Result<void> base64_decode_in_place(std::string& text);

// Decodes %XX (hex in either case) to raw bytes; a '%' not followed by two hex digits stays as
// it is, and '+' stays '+' (this is for paths, not form bodies).
std::string percent_decode(std::string_view text);

}  // namespace corvane
