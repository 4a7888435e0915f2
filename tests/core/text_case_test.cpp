#include "core/text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Expected values are what Python's str.lower() gives for the same text.
TEST(ToLowerUnicode, MatchesFullUnicodeLowerCasing) {
    const std::pair<std::string, std::string> cases[] = {
        {"ReadMe.MD", "readme.md"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ becomes two code points, one byte longer
        {"STRASSE \xC3\x9F", "strasse \xC3\x9F"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3",
         "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
        {"\xC7\x84", "\xC7\x86"},
        {"\xED\x95\x9C\xEA\xB8\x80 ABC", "\xED\x95\x9C\xEA\xB8\x80 abc"},
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(to_lower_unicode(in), want) << in;
    EXPECT_EQ(to_lower_unicode("A\xFF" "B"), "a\xEF\xBF\xBD" "b") << "invalid bytes are replaced";
}

}  // namespace
}  // namespace corvane
