#include "platform/shell/byte_range.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::shell {
namespace {

TEST(ByteRange, AnswersOneRangeOrTheWholeFile) {
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        RangeAnswer expected;
    };
    const RangeAnswer whole{200, 0, 1000, ""};
    const RangeAnswer unsatisfiable{416, 0, 0, "bytes */1000"};
    const Case cases[] = {
        {std::nullopt, 1000, whole},
        {"bytes=0-99", 1000, {206, 0, 100, "bytes 0-99/1000"}},
        {"bytes=100-", 1000, {206, 100, 900, "bytes 100-999/1000"}},
        {"bytes=-50", 1000, {206, 950, 50, "bytes 950-999/1000"}},
        {"bytes=999-999", 1000, {206, 999, 1, "bytes 999-999/1000"}},
        {"bytes=990-5000", 1000, {206, 990, 10, "bytes 990-999/1000"}},   // the end is clipped
        {"bytes=-5000", 1000, {206, 0, 1000, "bytes 0-999/1000"}},        // a suffix longer than the file
        {"bytes=0-", 1000, {206, 0, 1000, "bytes 0-999/1000"}},           // media elements open so
        {"  Bytes = 10 - 19 ", 1000, {206, 10, 10, "bytes 10-19/1000"}},  // unit case, blanks
        {"bytes=1000-", 1000, unsatisfiable},                              // starts at the end
        {"bytes=5000-6000", 1000, unsatisfiable},
        {"bytes=-0", 1000, unsatisfiable},
        {"bytes=99999999999999999999999-", 1000, unsatisfiable},           // past any end, not a wrap
        {"bytes=0-0", 0, {416, 0, 0, "bytes */0"}},                        // nothing in an empty file
        {"bytes=-1", 0, {416, 0, 0, "bytes */0"}},
        {"bytes=0-99,200-299", 1000, whole},                               // several ranges
        {"bytes=0-99,", 1000, whole},
        {"bytes=99-0", 1000, whole},                                       // last before first
        {"bytes=a-b", 1000, whole},
        {"bytes=1-2x", 1000, whole},
        {"bytes=+1-2", 1000, whole},
        {"bytes=-", 1000, whole},
        {"bytes=5", 1000, whole},
        {"items=0-99", 1000, whole},                                       // another unit
        {"bytes0-99", 1000, whole},
        {"", 1000, whole},
    };
    for (const auto& c : cases) {
        auto got = answer_range(c.header, c.size);
        EXPECT_EQ(got, c.expected) << (c.header ? *c.header : "(none)") << " of " << c.size << ": got " << got.status
                                   << " " << got.offset << "+" << got.length << " " << got.content_range;
    }
}

TEST(ByteRange, SlicesOfHugeFilesKeepTheirNumbers) {
    const std::uint64_t size = 5'000'000'000ULL;  // past 32 bits
    auto got = answer_range("bytes=4294967296-", size);
    EXPECT_EQ(got, (RangeAnswer{206, 4294967296ULL, 705032704ULL, "bytes 4294967296-4999999999/5000000000"}));
    got = answer_range("bytes=-18446744073709551615", size);
    EXPECT_EQ(got, (RangeAnswer{206, 0, size, "bytes 0-4999999999/5000000000"}));
}

}  // namespace
}  // namespace corvane::shell
