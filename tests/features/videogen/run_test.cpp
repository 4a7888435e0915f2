#include "features/videogen/protocols.h"
#include "features/videogen/run.h"

#include "core/process.h"
#include "core/text.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::videogen {
namespace run_test {

TEST(ImageArgs, PathsBeforeThePathEmptyEntriesSkipped) {
    using Paths = std::optional<std::vector<std::string>>;
    struct Case {
        Paths paths;
        std::optional<std::string> path;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {Paths{std::vector<std::string>{"", "b.png"}}, "a.png", {"b.png"}},
        {Paths{std::vector<std::string>{""}}, "a.png", {"a.png"}},
        {Paths{std::vector<std::string>{}}, "a.png", {"a.png"}},
        {std::nullopt, "", {}},
        {std::nullopt, std::nullopt, {}},
        {Paths{std::vector<std::string>{"x.png", " ", "y.png"}}, std::nullopt, {"x.png", " ", "y.png"}},
    };
    for (const auto& c : cases) {
        VideoGenRequest request;
        request.image_paths = c.paths;
        request.image_path = c.path;
        EXPECT_EQ(image_args(request), c.expected);
        EXPECT_EQ(image_arg(request), c.expected.empty() ? std::nullopt : std::optional(c.expected.front()));
    }
}

TEST(ReadImageB64, MimeByExtensionAndStandardBase64) {
    testing::TempDir dir("image-b64");
    struct Case {
        const char* name;
        const char* mime;
    };
    const Case cases[] = {
        {"a.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"}, {"a.webp", "image/webp"}, {"a.gif", "image/gif"},
        {"a.png", "image/png"},   {"a.heic", "image/png"}, {"noext", "image/png"},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / c.name, std::string("\xff\xd8\x00\x01", 4));
        auto read = read_image_b64(dir / c.name);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->mime, c.mime) << c.name;
        EXPECT_EQ(read->base64, "/9gAAQ==");
    }
    auto missing = read_image_b64(dir / "missing.png");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("read image: ")) << missing.error();
}

TEST(FalUploadTypes, TableIncludingVideos) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"a.png", "image/png"},   {"a.GIF", "image/gif"},       {"a.webp", "image/webp"}, {"a.mp4", "video/mp4"},
        {"CLIP.MOV", "video/quicktime"}, {"a.webm", "video/webm"}, {"a.heic", "image/jpeg"}, {"noext", "image/jpeg"},
        {"a.jpg", "image/jpeg"},
    };
    for (const auto& c : cases) EXPECT_EQ(fal_content_type(c.path), c.type) << c.path;
}

TEST(ExtractVideoUrl, PointersThenWalkInKeyOrder) {
    ::setenv("CORVANE_FAL_MEDIA_HOST", "v3.fal.media", 1);
    struct Case {
        const char* json_text;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {R"({"video":{"url":"https://x.example/file"}})", "https://x.example/file"},
        {R"({"url":"http://x.example/a.mp4"})", std::nullopt},
        {R"({"b":["https://x.example/poster.png","https://x.example/CLIP.MP4"],"a":"https://x.example/a.mov?x=.gif"})",
         "https://x.example/CLIP.MP4"},
        {R"({"out":[{"file":"https://v3.fal.media/files/abc"}]})", "https://v3.fal.media/files/abc"},
        {R"({"out":"https://other.example/files/abc"})", std::nullopt},
        {R"({"video":{"url":"http://x/a.mp4"},"output":[{"url":"https://y/b"}]})", "https://y/b"},
        {R"({"videos":[{"url":7}],"z":"https://z.example/v.webm"})", "https://z.example/v.webm"},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_video_url(json::parse(c.json_text)), c.url) << c.json_text;
    ::unsetenv("CORVANE_FAL_MEDIA_HOST");
}

TEST(IntegerDuration, OnePlusAllowedElseTheDefault) {
    struct Case {
        std::optional<std::string> text;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"+7", 7}, {"7", 7}, {"7s", 5}, {"", 5}, {std::nullopt, 5}, {"++7", 5}, {"-1", 5}, {"4294967296", 5}, {" 7", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(integer_duration(c.text, 5), c.expected) << c.text.value_or("(none)");
    EXPECT_EQ(integer_duration(std::nullopt, 6), 6u);
}

std::string b64url_decode(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text += '=';
    return base64_decode(text).value_or("?");
}

TEST(KlingJwt, ClaimsInOrderAndAnHs256SignatureOthersVerify) {
    auto token = kling_jwt_at("AK", "se:cret", 1700000000);
    ASSERT_TRUE(token);
    auto first = token->find('.');
    auto second = token->find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(b64url_decode(token->substr(0, first)), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(b64url_decode(token->substr(first + 1, second - first - 1)),
              R"({"iss":"AK","exp":1700001800,"nbf":1699999995})");
    EXPECT_EQ(token->find('='), std::string::npos);
    // Checked by Python's own HMAC, not by our code.
    ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c",
                    "import hmac,hashlib,base64,sys\n"
                    "h,c,s=sys.argv[1].split('.')\n"
                    "d=hmac.new(b'se:cret',(h+'.'+c).encode(),hashlib.sha256).digest()\n"
                    "print(base64.urlsafe_b64encode(d).rstrip(b'=').decode()==s)",
                    *token};
    options.timeout = std::chrono::seconds(60);
    auto done = run_process(options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(std::string(trim_blanks(done->out)), "True");
    auto early = kling_jwt_at("AK", "s", 2);
    ASSERT_TRUE(early);
    auto claims = b64url_decode(early->substr(early->find('.') + 1, early->rfind('.') - early->find('.') - 1));
    EXPECT_EQ(claims, R"({"iss":"AK","exp":1802,"nbf":0})");
}

}  // namespace run_test
}  // namespace corvane::videogen
