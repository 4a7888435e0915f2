/*
 * Checks the functions that read a time, a label or a key out of a file name. Each test walks a
 * table of inputs and expected results, and streams the input on failure so that the bad row is
 * named. Nothing touches the disk. A time that cannot be read comes back as 0, not as an error, so
 * many rows pair a 0 with the label that is still expected.
 */
#include "features/recordings/names.h"

#include "tests/features/recordings/fixture.h"

#include <gtest/gtest.h>

#include <ctime>

namespace corvane::recordings {
namespace {

// The first 16 bytes are the time, one underscore after them is dropped and the rest is the label.
// The cut does not depend on the time being real: "2025-02-30_09-15_x" gives 0 and still "x". The
// zone is pinned because the values are local: 09:15 is 08:15 UTC in March and 07:15 UTC in July.
TEST(RecordingNames, MemoStemsSplitIntoTimeAndLabel) {
    testing_fixture::BerlinTime tz;
    struct Case {
        std::string_view stem;
        std::uint64_t created_at_ms;
        std::string_view label;
    };
    const Case cases[] = {
        {"2025-03-01_09-15_report", 1740816900000, "report"},
        {"2025-03-01_09-15", 1740816900000, ""},
        {"2025-03-01_09-15_", 1740816900000, ""},
        {"2025-03-01_09-15x", 1740816900000, "x"},
        {"2025-07-01_09-15__two", 1751354100000, "_two"},
        {"2024-02-29_23-59_leap", 1709247540000, "leap"},
        {"memo", 0, ""},
        {"2025-02-30_09-15_x", 0, "x"},    // no such day
        {"2025-03-01_24-00_x", 0, "x"},    // no such hour
        {"2025-03-30_02-30_x", 0, "x"},    // skipped by the spring change
        {"2025-10-26_02-30_x", 0, "x"},    // repeated by the autumn change
        {"2025-03-01T09-15_x", 0, "x"},    // the separator is part of the pattern
        {"2025-03-01_09-1 _x", 0, "x"},
        // A 16-byte cut inside a character: no time, the whole stem is the label.
        {"회의록회의록회의록-", 0, "회의록회의록회의록-"},
    };
    for (const auto& c : cases) {
        const auto split = split_memo_stem(c.stem);
        EXPECT_EQ(split.created_at_ms, c.created_at_ms) << c.stem;
        EXPECT_EQ(split.label, c.label) << c.stem;
    }
}

// A split needs at least one character after the last dash, and digits only; otherwise the whole
// stem is the label. Digits too large for 64 bits still split, with time 0.
TEST(RecordingNames, NoteStemsSplitAtTheLastDash) {
    struct Case {
        std::string_view stem;
        std::uint64_t created_at_ms;
        std::string_view label;
    };
    const Case cases[] = {
        {"report-1740816900123", 1740816900123, "report"},
        {"a-b-c", 0, "a-b-c"},
        {"x-", 0, "x-"},
        {"-5", 5, ""},
        {"", 0, ""},
        {"memo-12a", 0, "memo-12a"},
        {"big-1234567890123456789012345", 0, "big"},  // does not fit 64 bits
        {"max-18446744073709551615", 18446744073709551615ull, "max"},
    };
    for (const auto& c : cases) {
        const auto split = split_note_stem(c.stem);
        EXPECT_EQ(split.created_at_ms, c.created_at_ms) << c.stem;
        EXPECT_EQ(split.label, c.label) << c.stem;
    }
}

TEST(RecordingNames, LibraryLabelsDropOnlyTheMemoExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"2025-03-02_14-05.m4a", ""},
        {"2025-03-02_14-05_report.m4a", "report"},
        {"2025-03-02_14-05_talk.mp3", "talk.mp3"},
        {"2025-03-02_14-05_talk.M4A", "talk.M4A"},
        {"2025-03-02_14-05x.m4a", "x"},
        {"2025-03-02_14-05_\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.m4a", "\xED\x95\x9C"},  // decomposed 한 composed
        {"short.m4a", ""},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(library_label(name), label) << name;
}

// Spaces and inner dots go, while Hangul, dashes and underscores stay. A name made up of dropped
// characters gives an empty key.
TEST(RecordingNames, SourceKeysFilterTheNameBeforeItsLastDot) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"report.pdf", "report"},
        {"report final.pdf", "reportfinal"},
        {"a.b.c", "ab"},
        {"noext", "noext"},
        {"회의-록_1.md", "회의-록_1"},
        {"!!!.txt", ""},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.md", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(source_key(name), key) << name;
}

// Forbidden and control characters count as spaces, runs of spaces shrink to one and the ends are
// trimmed. The length cut comes after the trimming.
TEST(RecordingNames, ImportLabelsAreCleaned) {
    const std::pair<std::string, std::string> cases[] = {
        {"Weekly sync", "Weekly sync"},
        {"  a/b\\\\c:d*e?f\"g<h>i|j  ", "a b c d e f g h i j"},
        {"tab\there\nnewline", "tab here newline"},
        {"/:*?", ""},
        {std::string(70, 'x'), std::string(60, 'x')},
        {std::string(59, 'x') + " yz", std::string(59, 'x') + " "},  // the cut keeps a trailing space
        {"e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // decomposed é composed
        {"ctl\x7F\xC2\x85x", "ctl x"},                // DEL and a C1 control
    };
    for (const auto& [stem, label] : cases) EXPECT_EQ(sanitize_import_label(stem), label) << stem;
    // Sixty characters, not sixty bytes.
    std::string hangul;
    // 210 bytes go in and 180 come out; a cut at 60 bytes would leave 20 characters.
    for (int i = 0; i < 70; ++i) hangul += "한";
    EXPECT_EQ(sanitize_import_label(hangul).size(), 60u * 3);
}

}  // namespace
}  // namespace corvane::recordings
