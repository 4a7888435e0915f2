#include "core/file_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane {
namespace {

TEST(FileUrlToPath, AcceptsOnlyLocalFileUrls) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
            {"file:///tmp/a%20b.pdf", "/tmp/a b.pdf"},
            {"file://localhost/tmp/u.pdf", "/tmp/u.pdf"},
            // Scheme and host names do not depend on case.
            {"file://LOCALHOST/tmp/u.pdf", "/tmp/u.pdf"},
            {"file://LocalHost/tmp/u.pdf", "/tmp/u.pdf"},
            {"FILE:///tmp/u.pdf", "/tmp/u.pdf"},
            {"file:/short/form", "/short/form"},
            {"file:///tmp/q.md?x=1#frag", "/tmp/q.md"},
            // Percent escapes give raw bytes; validating them as text is the caller's choice.
            {"file:///tmp/%ED%95%9C%ff.md", "/tmp/\xED\x95\x9C\xFF.md"},
            {"file:///tmp/100%25", "/tmp/100%"},
            {"file:///tmp/%2e%2e/etc", "/tmp/../etc"},
            {"file://elsewhere/tmp/d.pdf", std::nullopt},
            {"file://localhost.example/tmp/d.pdf", std::nullopt},
            {"file://localhost:80/tmp/d.pdf", std::nullopt},
            {"file://localhost", std::nullopt},
            {"file://", std::nullopt},
            {"file:relative/path", std::nullopt},
            // A NUL byte would cut the path short in every C interface it reaches.
            {"file:///tmp/a%00b", std::nullopt},
            {"http://localhost/tmp/x", std::nullopt},
            {"https://example.com/x", std::nullopt},
            {"mailto:someone", std::nullopt},
            {"files:///tmp/x", std::nullopt},
            {"fil", std::nullopt},
            {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;
}

}  // namespace
}  // namespace corvane
