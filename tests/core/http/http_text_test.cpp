#include "core/http/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http {
namespace http_text_test {

TEST(HttpStatusText, NumberAndStandardPhrase) {
    const std::vector<std::pair<long, std::string>> cases = {
        {200, "200 OK"}, {302, "302 Found"}, {403, "403 Forbidden"}, {404, "404 Not Found"},
        {429, "429 Too Many Requests"}, {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
        {299, "299"}, {0, "0"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

TEST(EncodePathSegment, KeepsOnlyUnreservedBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"main", "main"},
        {"v1.2_x-y~z", "v1.2_x-y~z"},
        {"feat/x", "feat%2Fx"},
        {"a?b#c", "a%3Fb%23c"},
        {"%2e%2e", "%252e%252e"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"a b", "a%20b"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [piece, encoded] : cases) EXPECT_EQ(encode_path_segment(piece), encoded) << piece;
}

TEST(EncodeForm, EscapesEveryReservedByteOfNamesAndValues) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::pair<Fields, std::string>> cases = {
        {{{"client_id", "abc"}, {"client_secret", "s3cr-t_.~"}}, "client_id=abc&client_secret=s3cr-t_.~"},
        {{{"a b", "c d"}}, "a+b=c+d"},
        {{{"k", "x=1&y=2+3%"}}, "k=x%3D1%26y%3D2%2B3%25"},
        {{{"k", "\xed\x95\x9c/?#"}}, "k=%ED%95%9C%2F%3F%23"},
        {{{"k", ""}, {"", "v"}}, "k=&=v"},
        {{}, ""},
    };
    for (const auto& [fields, encoded] : cases) EXPECT_EQ(encode_form(fields), encoded) << encoded;
}

}  // namespace http_text_test
}  // namespace corvane::http
