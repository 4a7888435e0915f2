#pragma once
// The rows of a CSV file counted from its bytes, for a table view that wants to say how large
// the table is long before its own parser is through. The counting follows that parser's rules
// (a quote opens a quoted cell only as a cell's first character, doubled quotes inside one, a
// line break of any kind ends a row, the line break that ends the file does not start one, a
// byte-order mark is not text); a file where the two could differ — a quote closed before
// anything but a separator or a line break, a quote left open — gets no count.
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::files {

struct CsvCount {
    uint64_t rows = 0;
    uint64_t columns = 0;  // cells of the widest row
    bool operator==(const CsvCount&) const = default;
};

// Fed a file's bytes in pieces of any size; `finish` gives the count, or nothing for a file the
// parser would have to guess about.
class CsvCounter {
public:
    explicit CsvCounter(char delimiter) : delimiter_(delimiter) {}
    void feed(std::string_view bytes);
    std::optional<CsvCount> finish();

private:
    enum class State { cell_start, unquoted, quoted, quote_in_quoted, irregular };
    void feed_start();  // the first bytes held so far, past their byte-order marks
    void feed_text(std::string_view bytes);
    void end_row();

    char delimiter_;
    State state_ = State::cell_start;
    std::string start_;         // the file's first bytes while byte-order marks may still be in them
    bool started_ = false;      // past the byte-order marks
    bool skip_lf_ = false;      // a "\r" ended the row: a "\n" right after it belongs to it
    bool ends_with_break_ = false;
    bool first_row_empty_ = false;
    bool any_text_ = false;
    uint64_t rows_ = 0;
    uint64_t columns_ = 0;
    uint64_t cells_ = 1;
    uint64_t row_bytes_ = 0;    // bytes of the current row so far, to tell an empty first row
};

// The separators the table's parser can settle on: ",", tab, "|", ";" and the two ASCII
// record and unit separators.
bool is_csv_delimiter(std::string_view delimiter);

// The count of the file at `path`, read in pieces (at most kMaxReadBytes); nothing for UTF-16
// files, files that look binary (a NUL in their first 8,192 bytes) and files counted as above.
// Fails with "Failed to read file {path}: {reason}".
Result<std::optional<CsvCount>> count_csv_file(const std::string& path, char delimiter);

}  // namespace corvane::files
