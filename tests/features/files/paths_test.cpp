#include "features/files/paths.h"

#include <gtest/gtest.h>

namespace corvane::files {
namespace {

TEST(NormalizeLocalPath, DecodesFileUrlsAndLeavesEverythingElse) {
    struct Case {
        std::string_view input, expected;
    };
    const Case cases[] = {
        {"file:///Users/me/My%20Notes.md", "/Users/me/My Notes.md"},
        {"file:///tmp/%e1%84%92%E1%85%A1", "/tmp/\xE1\x84\x92\xE1\x85\xA1"},  // either hex case
        {"file:///a/%zz/b%", "/a/%zz/b%"},                                     // not escapes: kept
        {"file:///a%2", "/a%2"},
        {"file:///bad%FFbyte", "/bad\xEF\xBF\xBD" "byte"},                     // decoded bytes read lossily
        {"file://host/share", "host/share"},                                   // no host part removed
        {"file://~/x", "~/x"},                                                 // no home expansion
        {"file://", ""},
        {"file:/x", "file:/x"},                                                // one slash: not a URL
        {"FILE:///x", "FILE:///x"},                                            // case-sensitive
        {"/plain/My%20Notes.md", "/plain/My%20Notes.md"},
        {"file:", "file:"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_local_path(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace corvane::files
