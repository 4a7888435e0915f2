#include "features/outlines/outlines.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/text_trim/text_trim.h"
#include "features/xlsx/xlsx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace corvane::outlines {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string outline_lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

// The visible text of an HTML fragment: everything from a "<" to the next ">" dropped.
std::string strip_tags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out.push_back(c);
    }
    return out;
}

// The value after `marker` (which ends in its opening quote) in the opening tag, up to the
// matching quote in the source.
std::optional<std::string> quoted_value(std::string_view tag, std::string_view lowered_tag, std::string_view marker) {
    auto at = lowered_tag.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    char quote = marker.back();
    std::size_t start = at + marker.size();
    auto end = tag.find(quote, start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(start, end - start));
}

}  // namespace

Result<std::string> read_document(const fs::path& path) {
    // Non-blocking open: a named pipe where a document should be must not hang the request.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("{}", std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail("{}", std::strerror(err));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail("{} is not a regular file", path.string());
    }
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_document_bytes) {
        ::close(fd);
        return fail("{} is {} bytes, over the {} MiB limit for reading a document whole", path.string(),
                    static_cast<std::uint64_t>(st.st_size), max_document_bytes >> 20);
    }
    std::string out;
    auto error = read_to_end(fd, out, max_document_bytes);
    ::close(fd);
    if (error == std::errc::file_too_large)
        return fail("{} is over the {} MiB limit for reading a document whole", path.string(), max_document_bytes >> 20);
    if (error) return fail("{}", error.message());
    if (!is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto newline = text.find('\n', start);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = text.substr(start, end - start);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return lines;
}

std::optional<int> markdown_heading_level(std::string_view line) {
    std::string_view rest = text_trim::trim_start(line);
    std::size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    if (hashes < 1 || hashes > 6 || hashes >= rest.size() || rest[hashes] != ' ') return std::nullopt;
    return static_cast<int>(hashes);
}

Result<json> outline_md(const fs::path& path) {
    auto text = TRY(read_document(path));
    json items = json::array();
    auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto level = markdown_heading_level(lines[i]);
        if (!level) continue;
        std::string_view rest = text_trim::trim_start(lines[i]);
        HeadingItem item;
        item.level = *level;
        item.line = i;
        item.text = std::string(text_trim::trim(rest.substr(static_cast<std::size_t>(*level) + 1)));
        items.push_back(json(write_record(item)));
    }
    return items;
}

Result<json> outline_html(const fs::path& path) {
    auto text = TRY(read_document(path));
    const std::string lower = outline_lowered(text);
    json items = json::array();
    std::size_t pos = 0;
    std::size_t counted_to = 0;  // line feeds are counted once, as the scan moves on
    std::uint64_t line = 0;
    while (pos < text.size()) {
        auto s = lower.find("<h", pos);
        if (s == std::string::npos || s + 2 >= lower.size()) break;
        char digit = lower[s + 2];
        if (digit < '1' || digit > '6') {
            pos = s + 2;
            continue;
        }
        const std::string closing = fmt::format("</h{}>", digit);
        auto close = lower.find(closing, s);
        if (close == std::string::npos) break;  // an unclosed heading ends the outline
        auto gt = lower.find('>', s);
        if (gt > close) {
            // No ">" ends the opening tag before the closing one: not a heading; look past it.
            pos = close + closing.size();
            continue;
        }
        HeadingItem item;
        item.level = digit - '0';
        item.text = std::string(text_trim::trim(strip_tags(std::string_view(text).substr(gt + 1, close - gt - 1))));
        std::string_view tag = std::string_view(text).substr(s, gt - s + 1);
        std::string_view lowered_tag = std::string_view(lower).substr(s, gt - s + 1);
        item.id = quoted_value(tag, lowered_tag, "id=\"");
        if (!item.id) item.id = quoted_value(tag, lowered_tag, "id='");
        for (; counted_to < s; ++counted_to)
            if (text[counted_to] == '\n') ++line;
        item.line = line;
        items.push_back(json(write_record(item)));
        pos = close + closing.size();
    }
    return items;
}

Result<json> outline_xlsx(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_document_bytes)
        return fail("open xlsx: {} is {} bytes, over the {} MiB limit for reading a document whole", path.string(),
                    static_cast<std::uint64_t>(st.st_size), max_document_bytes >> 20);
    auto workbook = xlsx::Workbook::open(path);
    if (!workbook) return fail("open xlsx: {}", workbook.error());
    json items = json::array();
    for (const auto& name : workbook->sheet_names()) {
        auto sheet = workbook->read_sheet(name);
        if (sheet) items.push_back(json(write_record(SheetItem{sheet->cols(), sheet->rows(), name})));
        else items.push_back(json(write_record(SheetErrorItem{sheet.error(), name})));
    }
    return items;
}

std::optional<std::string> file_stem(const fs::path& path) {
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::optional<fs::path> find_vtt_sidecar(const fs::path& video, std::string_view stem) {
    fs::path folder = video.parent_path();
    if (folder.empty()) folder = ".";
    fs::path plain = folder / fmt::format("{}.vtt", stem);
    std::error_code ec;
    if (fs::is_regular_file(plain, ec)) return plain;

    const std::string prefix = fmt::format("{}.", stem);
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = to_utf8_lossy(it->path().filename().native());
        if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - 4, 4, ".vtt") == 0)
            return it->path();
    }
    return std::nullopt;
}

Result<std::pair<std::uint32_t, std::uint32_t>> parse_a1_cell(std::string_view cell) {
    std::uint64_t col = 0;
    std::size_t i = 0;
    while (i < cell.size() && ((cell[i] >= 'A' && cell[i] <= 'Z') || (cell[i] >= 'a' && cell[i] <= 'z'))) {
        col = col * 26 + static_cast<std::uint64_t>(ascii_lower(cell[i]) - 'a' + 1);
        // Past any sheet's width: refused rather than wrapped around to a small column.
        if (col > 0xFFFFFFFFull) return fail("bad A1 cell '{}': column out of range", cell);
        ++i;
    }
    if (i == 0) return fail("bad A1 cell '{}': no column letters", cell);
    if (i == cell.size()) return fail("bad A1 cell '{}': no row number", cell);
    std::string_view digits = cell.substr(i);
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t row = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
        end != digits.data() + digits.size())
        return fail("bad row in '{}'", cell);
    if (row == 0) return fail("row in '{}' must be >= 1", cell);
    return std::pair{row - 1, static_cast<std::uint32_t>(col - 1)};
}

}  // namespace corvane::outlines
