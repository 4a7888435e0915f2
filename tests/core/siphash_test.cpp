#include "core/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Expected values from Python's hash() of the same bytes under PYTHONHASHSEED=0, which is
// SipHash-1-3 with a zero key; every length class (empty tail, partial tail, whole blocks) is here.
TEST(Siphash13, MatchesTheZeroKeyReference) {
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    struct Case {
        std::string bytes;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"a", 0x407448d2b89b1813ULL},
        {"abcdefg", 0x6db12aae9070f506ULL},
        {"abcdefgh", 0x3f7b849c0b8e35eaULL},
        {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
        {"hello world, this is longer than sixteen", 0x62dcfa9662971d6bULL},
        {"\xff", 0x30406ea523c53defULL},
        {all_bytes, 0x31ae646afba70308ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(siphash13(c.bytes), c.hash) << c.bytes;
}

}  // namespace
}  // namespace corvane
