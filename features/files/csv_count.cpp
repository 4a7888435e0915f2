#include "features/files/csv_count.h"

#include "core/unique_fd.h"
#include "features/files/reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::files {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr size_t kBinarySniffBytes = 8192;

}  // namespace

void CsvCounter::feed(std::string_view bytes) {
    if (started_) return feed_text(bytes);
    // The decoder drops one byte-order mark and the parser's preparation one more: up to two
    // are skipped, which takes the first six bytes to tell.
    start_.append(bytes);
    if (start_.size() >= 2 * kBom.size()) feed_start();
}

void CsvCounter::feed_start() {
    started_ = true;
    std::string_view rest = start_;
    for (int k = 0; k < 2 && rest.starts_with(kBom); ++k) rest.remove_prefix(kBom.size());
    feed_text(rest);
    start_.clear();
}

void CsvCounter::end_row() {
    if (rows_ == 0) first_row_empty_ = row_bytes_ == 0;
    ++rows_;
    columns_ = std::max(columns_, cells_);
    cells_ = 1;
    row_bytes_ = 0;
    ends_with_break_ = true;
    state_ = State::cell_start;
}

void CsvCounter::feed_text(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && state_ != State::irregular; ++i) {
        const char c = bytes[i];
        any_text_ = true;
        if (skip_lf_) {
            skip_lf_ = false;
            if (c == '\n') continue;
        }
        switch (state_) {
        case State::quoted:
            // Line breaks and separators inside quotes are the cell's own; only a quote matters.
            if (c == '"') state_ = State::quote_in_quoted;
            ++row_bytes_;
            continue;
        case State::quote_in_quoted:
            if (c == '"') {
                state_ = State::quoted;  // a doubled quote
                ++row_bytes_;
                continue;
            }
            if (c != delimiter_ && c != '\n' && c != '\r') {
                state_ = State::irregular;
                continue;
            }
            break;  // the quoted cell ended; the separator or line break is handled below
        case State::cell_start:
            if (c == '"') {
                state_ = State::quoted;
                ends_with_break_ = false;
                ++row_bytes_;
                continue;
            }
            break;
        case State::unquoted:
        case State::irregular:
            break;
        }
        ends_with_break_ = false;
        if (c == delimiter_) {
            ++cells_;
            ++row_bytes_;
            state_ = State::cell_start;
        } else if (c == '\n' || c == '\r') {
            skip_lf_ = c == '\r';
            end_row();
        } else {
            ++row_bytes_;
            state_ = State::unquoted;
        }
    }
}

std::optional<CsvCount> CsvCounter::finish() {
    if (!started_) feed_start();  // a file shorter than two byte-order marks
    if (state_ == State::irregular || state_ == State::quoted) return std::nullopt;
    if (!any_text_) return CsvCount{};
    if (ends_with_break_) {
        // A file that is one line break and nothing more holds no row at all.
        if (rows_ == 1 && first_row_empty_) return CsvCount{};
        return CsvCount{rows_, columns_};
    }
    return CsvCount{rows_ + 1, std::max(columns_, cells_)};
}

bool is_csv_delimiter(std::string_view delimiter) {
    return delimiter.size() == 1 && std::string_view(",\t|;\x1e\x1f").find(delimiter[0]) != std::string_view::npos;
}

Result<std::optional<CsvCount>> count_csv_file(const std::string& path, char delimiter) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("Failed to read file {}: {}", path, std::strerror(errno));
    CsvCounter counter(delimiter);
    std::string buffer(1 << 20, '\0');
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Failed to read file {}: {}", path, std::strerror(errno));
        if (n == 0) break;
        std::string_view piece(buffer.data(), static_cast<size_t>(n));
        if (total == 0) {
            // UTF-16 and binary files are not counted here (the table reads neither as UTF-8).
            if (piece.starts_with("\xFF\xFE") || piece.starts_with("\xFE\xFF")) return std::nullopt;
        }
        if (total < kBinarySniffBytes &&
            piece.substr(0, static_cast<size_t>(kBinarySniffBytes - total)).find('\0') != std::string_view::npos)
            return std::nullopt;
        total += static_cast<uint64_t>(n);
        if (total > kMaxReadBytes) return fail("Failed to read file {}: file is larger than {} MiB", path, kMaxReadBytes >> 20);
        counter.feed(piece);
    }
    return counter.finish();
}

}  // namespace corvane::files
