#include "features/feedback/feedback.h"

#include "tests/support/fake_relay.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::feedback {
namespace {

using testing::FakeMail;
using testing::ScopedEnv;

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Feedback, SendsTheTrimmedTextWithKeysInOrder) {
    FakeMail service;
    ScopedEnv env("CORVANE_FEEDBACK_BASE", service.base());
    struct Case {
        std::string body;
        std::optional<std::string> email;
        std::string sent;
    };
    const Case cases[] = {
        {"  It works.\n", std::string(" me@example.org "), R"({"body":"It works.","email":"me@example.org","context":"{\"v\":1}"})"},
        {"x", std::string(" \t "), R"({"body":"x","email":null,"context":"{\"v\":1}"})"},
        {"x", std::nullopt, R"({"body":"x","email":null,"context":"{\"v\":1}"})"},
        {repeat("\u00e9", 4000), std::nullopt, "{\"body\":\"" + repeat("\u00e9", 4000) + R"(","email":null,"context":"{\"v\":1}"})"},
        {"\u3000" + repeat("\ud55c", 4000) + "\u00a0", std::nullopt,
         "{\"body\":\"" + repeat("\ud55c", 4000) + R"(","email":null,"context":"{\"v\":1}"})"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        auto answer = send_feedback(c.body, c.email, R"({"v":1})");
        ASSERT_TRUE(answer) << answer.error();
        auto requests = service.requests();
        ASSERT_EQ(requests.size(), ++seen);
        EXPECT_EQ(requests.back()["path"], "/feedback");
        EXPECT_EQ(requests.back()["headers"]["content-type"], "application/json");
        EXPECT_EQ(requests.back()["body"], c.sent);
    }
}

TEST(Feedback, RefusesBlankAndLongTextWithoutARequest) {
    FakeMail service;
    ScopedEnv env("CORVANE_FEEDBACK_BASE", service.base());
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"", "empty"},
        {" \n\t\u00a0\u2003", "empty"},
        {std::string(4001, 'a'), "too long"},
        {repeat("\ud55c", 4001), "too long"},
    };
    for (const auto& c : cases) {
        auto answer = send_feedback(c.body, std::nullopt, "{}");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(Feedback, AFailedAnswerNamesTheStatusAndItsReason) {
    FakeMail service;
    ScopedEnv env("CORVANE_FEEDBACK_BASE", service.base());
    struct Case {
        int status;
        std::string error;
    };
    const Case cases[] = {
        {500, "server said 500 Internal Server Error"},
        {429, "server said 429 Too Many Requests"},
        {503, "server said 503 Service Unavailable"},
        {404, "server said 404 Not Found"},
    };
    for (const auto& c : cases) {
        service.force(json::array({{{"path", "/feedback"}, {"status", c.status}, {"json", {{"detail", "no"}}}}}));
        auto answer = send_feedback("hello", std::nullopt, "{}");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    ScopedEnv closed("CORVANE_FEEDBACK_BASE", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
    auto answer = send_feedback("hello", std::nullopt, "{}");
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_FALSE(answer.error().starts_with("server said"));
}

}  // namespace
}  // namespace corvane::feedback
