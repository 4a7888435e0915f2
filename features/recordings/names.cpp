#include "features/recordings/names.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "features/voice/memo_files.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>

namespace corvane::recordings {

namespace {

constexpr size_t kStampBytes = 16;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Reads 1 to `max` ASCII digits at `pos`, moving past them.
bool read_number(std::string_view text, size_t& pos, size_t max, int& out) {
    size_t start = pos;
    int value = 0;
    while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (pos == start) return false;
    out = value;
    return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::uint64_t local_minute_ms(std::string_view text) {
    size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // strftime's widths: the year up to four digits here (memo names never carry more), the
    // other fields up to two.
    if (!read_number(text, pos, 4, year) || !expect(text, pos, '-') || !read_number(text, pos, 2, month) ||
        !expect(text, pos, '-') || !read_number(text, pos, 2, day) || !expect(text, pos, '_') ||
        !read_number(text, pos, 2, hour) || !expect(text, pos, '-') || !read_number(text, pos, 2, minute) ||
        pos != text.size())
        return 0;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return 0;
    // The C library's own zone rules (TZ honoured), so the agents' server that lists recordings
    // needs no time-zone library: the wall time is tried as standard and as daylight time, and
    // each instant that reads back as the same wall time counts. None means the hour was
    // skipped (or the date does not exist), two that it was repeated.
    std::set<time_t> instants;
    for (int dst : {0, 1}) {
        std::tm wall{};
        wall.tm_year = year - 1900;
        wall.tm_mon = month - 1;
        wall.tm_mday = day;
        wall.tm_hour = hour;
        wall.tm_min = minute;
        wall.tm_isdst = dst;
        const time_t instant = std::mktime(&wall);
        std::tm back{};
        if (instant == static_cast<time_t>(-1) || !::localtime_r(&instant, &back)) continue;
        if (back.tm_year == year - 1900 && back.tm_mon == month - 1 && back.tm_mday == day && back.tm_hour == hour &&
            back.tm_min == minute && back.tm_sec == 0)
            instants.insert(instant);
    }
    if (instants.size() != 1 || *instants.begin() < 0) return 0;
    return static_cast<std::uint64_t>(*instants.begin()) * 1000;
}

MemoName split_memo_stem(std::string_view stem) {
    if (stem.size() <= kStampBytes) return {local_minute_ms(stem), std::string()};
    if (is_continuation(static_cast<unsigned char>(stem[kStampBytes]))) return {0, std::string(stem)};
    const auto label = stem[kStampBytes] == '_' ? stem.substr(kStampBytes + 1) : stem.substr(kStampBytes);
    return {local_minute_ms(stem.substr(0, kStampBytes)), std::string(label)};
}

NoteName split_note_stem(std::string_view stem) {
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == stem.size()) return {0, std::string(stem)};
    const auto digits = stem.substr(dash + 1);
    for (char c : digits)
        if (c < '0' || c > '9') return {0, std::string(stem)};
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) value = 0;
    return {value, std::string(stem.substr(0, dash))};
}

std::string library_label(std::string_view filename) {
    std::string_view rest = filename;
    if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".m4a") rest.remove_suffix(4);
    if (rest.size() <= kStampBytes || is_continuation(static_cast<unsigned char>(rest[kStampBytes]))) return {};
    rest.remove_prefix(kStampBytes);
    if (!rest.empty() && rest.front() == '_') rest.remove_prefix(1);
    return to_nfc(rest);
}

std::string source_key(std::string_view document_name) {
    const auto dot = document_name.rfind('.');
    const auto base = dot == std::string_view::npos ? document_name : document_name.substr(0, dot);
    return to_nfc(voice::clean_memo_label(base));
}

std::string sanitize_import_label(std::string_view stem) {
    const std::string text = to_utf8_lossy(stem);
    std::string joined;
    bool pending_space = false;
    size_t chars = 0;
    for (size_t i = 0; i < text.size() && chars < 60;) {
        auto [c, len] = code_point_at(text, i);
        const std::string_view piece(text.data() + i, len);
        i += len;
        const bool separator = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '\\' || c == '/' || c == ':' ||
                               c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
        if (separator || is_white_space(c)) {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            joined += ' ';
            ++chars;
            pending_space = false;
            if (chars == 60) break;
        }
        joined += piece;
        ++chars;
    }
    return to_nfc(joined);
}

Result<std::string> read_sidecar(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail("{}", std::strerror(errno));
    std::string bytes;
    if (auto ec = read_to_end(fd.get(), bytes)) return fail("{}", ec.message());
    return bytes;
}

}  // namespace corvane::recordings
