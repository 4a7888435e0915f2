/*
 * Checks CSV row and column counting at two levels: CsvCounter fed with text in pieces, and
 * count_csv_file reading from disk. The expected counts for the first come from a JSON table, and
 * each text is replayed with several piece sizes to show that the cuts do not matter. File results
 * have three outcomes: an error, success without a count, or a count.
 */
#include "features/files/csv_count.h"

#include "core/json.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane::files {
namespace {

// The cases the page's table checks against its own parser: each text, the separator the parser
// settles on, and the parser's count (null where the parser would have to guess).
struct CountCase {
    std::string name;
    std::string text;
    char delimiter;
    std::optional<CsvCount> count;
};

std::vector<CountCase> count_cases() {
    std::ifstream in(testing::source_dir() / "tests/data/csv_counts.json");
    // EXPECT is used because ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(in) << "tests/data/csv_counts.json";
    std::vector<CountCase> cases;
    for (const auto& c : json::parse(in)) {
        CountCase k{c["name"], c["text"], c["delimiter"].get<std::string>().at(0), std::nullopt};
        if (!c["count"].is_null()) k.count = CsvCount{c["count"]["rows"], c["count"]["columns"]};
        cases.push_back(std::move(k));
    }
    return cases;
}

// Feeds consecutive slices, then asks for the result once. The last slice may be shorter: 5 bytes
// in pieces of 2 arrive as 2, 2 and 1. piece must not be 0, or the loop would never advance; empty
// text goes straight to finish().
std::optional<CsvCount> count_in_pieces(std::string_view text, char delimiter, size_t piece) {
    CsvCounter counter(delimiter);
    for (size_t at = 0; at < text.size(); at += piece) counter.feed(text.substr(at, piece));
    return counter.finish();
}

TEST(CsvCount, GivesTheParsersCountOrNone) {
    const auto cases = count_cases();
    // Keeps the loop below from passing on an empty or cut-down table.
    ASSERT_GT(cases.size(), 20u);
    for (const auto& k : cases) {
        // Whatever pieces the file is read in: a byte-order mark, a "\r\n" or a doubled quote cut
        // in two counts the same.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), k.text.size() + 1}) {
            auto count = count_in_pieces(k.text, k.delimiter, piece);
            EXPECT_EQ(count.has_value(), k.count.has_value()) << k.name << ", pieces of " << piece;
            if (count && k.count) {
                EXPECT_EQ(count->rows, k.count->rows) << k.name << ", pieces of " << piece;
                EXPECT_EQ(count->columns, k.count->columns) << k.name << ", pieces of " << piece;
            }
        }
    }
}

class CsvFiles : public corvane::testing::TempDir {
public:
    CsvFiles() : TempDir("corvane-csv-count") {}
    std::string write(const std::string& name, std::string_view bytes) const {
        auto p = path() / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
};

TEST(CsvCount, CountsAFileReadInPieces) {
    CsvFiles dir;
    // Longer than one read, with quoted line breaks across the reads' edges.
    std::string text = "\xEF\xBB\xBFid,note,n\r\n";
    // Every third row, from i = 0, has a field with a line break and doubled quotes. Each still
    // counts once, so 100000 rows and the header give 100001; counting the quoted breaks would add
    // 33334.
    for (int i = 0; i < 100000; ++i) text += i % 3 ? fmt::format("{},plain {},{}\r\n", i, i, i) : fmt::format("{},\"a\r\nb \"\"{}\"\"\",{}\r\n", i, i, i);
    ASSERT_GT(text.size(), size_t(2) << 20);
    auto count = count_csv_file(dir.write("big.csv", text), ',');
    ASSERT_TRUE(count) << count.error();
    ASSERT_TRUE(count->has_value());
    EXPECT_EQ(**count, (CsvCount{100001, 3}));
}

TEST(CsvCount, LeavesOutFilesItDoesNotReadAsUtf8) {
    CsvFiles dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The lengths are explicit because a std::string built from a bare literal stops at the first
    // NUL. The first literal is split so that "a" is not read as another hex digit of \xFE.
    const Case cases[] = {
        {"UTF-16 LE", std::string("\xFF\xFE" "a\0,\0b\0", 8)},
        {"UTF-16 BE", std::string("\xFE\xFF\0a\0,\0b", 8)},
        {"a NUL early on", std::string("a,b\n\0c\n", 7)},
    };
    for (const auto& k : cases) {
        auto count = count_csv_file(dir.write("f.csv", k.bytes), ',');
        // Such a file is no error: the call succeeds and the optional inside is empty.
        ASSERT_TRUE(count) << k.name << ": " << count.error();
        EXPECT_FALSE(count->has_value()) << k.name;
    }
    auto missing = count_csv_file((dir.path() / "absent.csv").string(), ',');
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read file " + (dir.path() / "absent.csv").string() + ": No such file or directory");
}

TEST(CsvCount, KnowsTheParsersSeparators) {
    for (std::string_view good : {",", "\t", "|", ";", "\x1e", "\x1f"}) EXPECT_TRUE(is_csv_delimiter(good));
    // One byte is not enough, as the letter, quote and line feed show, and the last entry is one
    // character but two bytes.
    for (std::string_view bad : {"", ",,", "a", "\"", "\n", "\xC3\xA9"}) EXPECT_FALSE(is_csv_delimiter(bad)) << bad;
}

}  // namespace
}  // namespace corvane::files
