#pragma once
// Byte ranges of requests ("Range: bytes=…") as the local-file protocol answers them for media
// elements and fetch. Header-only: the GTK module and the tests use it, nothing else does.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::shell {

struct RangeAnswer {
    int status = 200;           // 200 the whole file, 206 one slice, 416 nothing satisfiable
    std::uint64_t offset = 0;   // first byte sent
    std::uint64_t length = 0;   // bytes sent
    std::string content_range;  // "bytes 0-99/1000" with 206, "bytes */1000" with 416, else empty

    bool operator==(const RangeAnswer&) const = default;
};

namespace byte_range_detail {

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only, at least one; a value past 2^64 - 1 stays there (it lies past any file's end).
inline std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return value;
}

inline bool unit_is_bytes(std::string_view unit) {
    constexpr std::string_view bytes = "bytes";
    if (unit.size() != bytes.size()) return false;
    for (size_t i = 0; i < unit.size(); ++i)
        if ((unit[i] | 0x20) != bytes[i]) return false;
    return true;
}

}  // namespace byte_range_detail

// How a request with this Range value (none: no header) is answered for a file of `size` bytes:
// - "bytes=A-B", "bytes=A-", "bytes=-N": 206 with that slice; B past the end is clipped to the
//   end, and a suffix longer than the file is the whole file;
// - a first byte at or past the end, a suffix of zero bytes, any range of an empty file: 416;
// - a value that is not a byte range (another unit, B before A, stray characters) and a list of
//   several ranges: the whole file with 200. A server may always ignore Range, and media
//   elements, the only readers that ask for slices here, ask for one at a time.
inline RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
    using namespace byte_range_detail;
    const RangeAnswer whole{200, 0, size, {}};
    const RangeAnswer unsatisfiable{416, 0, 0, fmt::format("bytes */{}", size)};
    if (!header) return whole;

    std::string_view value = trim(*header);
    size_t equals = value.find('=');
    if (equals == std::string_view::npos || !unit_is_bytes(trim(value.substr(0, equals)))) return whole;
    std::string_view spec = trim(value.substr(equals + 1));
    if (spec.find(',') != std::string_view::npos) return whole;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first_text = trim(spec.substr(0, dash));
    std::string_view last_text = trim(spec.substr(dash + 1));

    auto slice = [size](std::uint64_t first, std::uint64_t last) {
        return RangeAnswer{206, first, last - first + 1, fmt::format("bytes {}-{}/{}", first, last, size)};
    };
    if (first_text.empty()) {  // the last N bytes
        auto suffix = number(last_text);
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return unsatisfiable;
        std::uint64_t n = *suffix < size ? *suffix : size;
        return slice(size - n, size - 1);
    }
    auto first = number(first_text);
    if (!first) return whole;
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
        last = number(last_text);
        if (!last || *last < *first) return whole;
    }
    if (*first >= size) return unsatisfiable;
    std::uint64_t end = last && *last < size - 1 ? *last : size - 1;
    return slice(*first, end);
}

}  // namespace corvane::shell
