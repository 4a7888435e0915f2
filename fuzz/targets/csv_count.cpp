// CSV files counted from their bytes while the table shows its first rows. The count never
// depends on how the file was cut into reads, and stays within what its bytes can hold: no more
// rows than line breaks and one, no more cells in a row than separators and one.
#include "features/files/csv_count.h"
#include "fuzz/fuzz_target.h"

#include <algorithm>

using namespace corvane;

CORVANE_FUZZ_TARGET(csv_count) {
    // The first byte picks the separator and where the second read starts.
    if (size < 1) return 0;
    static constexpr char kDelimiters[] = {',', '\t', '|', ';', '\x1e', '\x1f'};
    const char delimiter = kDelimiters[data[0] % 6];
    std::string_view text = fuzz::as_text(data + 1, size - 1);
    const size_t cut = text.empty() ? 0 : (data[0] / 6) % (text.size() + 1);

    files::CsvCounter whole(delimiter);
    whole.feed(text);
    auto counted = whole.finish();

    files::CsvCounter parts(delimiter);
    parts.feed(text.substr(0, cut));
    parts.feed(text.substr(cut));
    auto in_parts = parts.finish();

    files::CsvCounter bytes(delimiter);
    for (char c : text) bytes.feed(std::string_view(&c, 1));
    auto byte_by_byte = bytes.finish();

    FUZZ_CHECK(counted.has_value() == in_parts.has_value() && counted.has_value() == byte_by_byte.has_value());
    if (counted) {
        FUZZ_CHECK(*counted == *in_parts && *counted == *byte_by_byte);
        const auto breaks = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r'));
        const auto separators = static_cast<uint64_t>(std::count(text.begin(), text.end(), delimiter));
        FUZZ_CHECK(counted->rows <= breaks + 1);
        FUZZ_CHECK(counted->columns <= separators + 1);
        FUZZ_CHECK((counted->rows == 0) == (counted->columns == 0));
    }
    return 0;
}
