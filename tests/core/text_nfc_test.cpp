#include "core/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ToNfc, ComposesDecomposedText) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"cafe\xCC\x81", "caf\xC3\xA9"},                   // e + combining acute → é
        {"caf\xC3\xA9", "caf\xC3\xA9"},                    // already composed
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},  // Hangul jamo → 한
        {"A\xCC\x8A\xCC\x81", "\xC7\xBA"},                 // A + ring + acute → Ǻ
        {"\xE2\x84\xAB", "\xC3\x85"},                      // ANGSTROM SIGN → Å (singleton)
        {"\xEF\xAC\x81", "\xEF\xAC\x81"},                  // ﬁ ligature is NFKC's business, not NFC's
        {"/plain/ascii", "/plain/ascii"},
        {"", ""},
        {"bad\xFF" "e\xCC\x81", "bad\xFF" "e\xCC\x81"},   // not UTF-8: unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(to_nfc(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace corvane
