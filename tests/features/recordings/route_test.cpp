/*
 * Checks the question put to a language model about which workspace a transcript belongs to, and
 * the reading of its reply. The early tests cover the parts without a server: the fixed
 * instruction, the numbered candidate list with the shortened transcript, and the reply parser.
 * The later ones run `route_suggest_core` from file to answer, first against a local fake server
 * and then with input or an endpoint that makes it fail.
 */
#include "features/recordings/route.h"

#include "features/chat/local_ai.h"
#include "tests/features/recordings/fixture.h"
#include "tests/support/fake_openai.h"

#include <gtest/gtest.h>

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;

// Repeats a whole piece of text; the fill constructor of `std::string` repeats one byte and cannot
// do this for a Hangul character.
std::string repeated(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The size is in bytes, and a Hangul syllable takes three of them. An edit to the instruction has
// to be matched here.
TEST(RouteSuggestion, InstructionIsTheFixedKoreanText) {
    EXPECT_EQ(kRouteInstruction.size(), 666u);
    EXPECT_EQ(std::count(kRouteInstruction.begin(), kRouteInstruction.end(), '\n'), 2);
    EXPECT_NE(kRouteInstruction.back(), '\n');
    EXPECT_EQ(kRouteInstruction.rfind("당신은 회의 전사를 읽고", 0), 0u);
}

TEST(RouteSuggestion, CandidatesAndTheTranscriptCut) {
    EXPECT_EQ(route_candidates({}), "");
    EXPECT_EQ(route_candidates({"alpha", "베타 팀"}), "0: alpha\n1: 베타 팀");
    EXPECT_EQ(route_user_message({"a"}, "t"), "후보 워크스페이스:\n0: a\n\n회의 전사:\n\nt");
    // 6000 characters are 18000 bytes, so a limit counted in bytes would already cut this one. One
    // character more is dropped without any mark in the message.
    const std::string at_limit = repeated("가", 6000);
    EXPECT_EQ(route_user_message({}, at_limit), "후보 워크스페이스:\n\n\n회의 전사:\n\n" + at_limit);
    EXPECT_EQ(route_user_message({}, at_limit + "나"), "후보 워크스페이스:\n\n\n회의 전사:\n\n" + at_limit);
}

TEST(RouteSuggestion, RepliesRead) {
    struct Case {
        std::string_view reply;
        size_t candidates;
        std::optional<RouteSuggestion> suggestion;
        std::string_view error_prefix;
    };
    // The object may sit inside other text and may hold extra keys. An index outside the
    // candidates, such as 5 of 3, becomes -1 with confidence 0 while the reason survives.
    // Confidence itself is not clamped: 1.5 comes through beside a valid index. A wrong type or a
    // repeated key fails the whole reply.
    const Case cases[] = {
        {R"({"index": 1, "confidence": 0.8, "reason": "이름이 겹침"})", 3, RouteSuggestion{1, 0.8, "이름이 겹침"}, ""},
        {"Sure:\n```json\n{\"index\": 0, \"confidence\": 0.6, \"reason\": \"r\", \"extra\": true}\n```", 2,
         RouteSuggestion{0, 0.6, "r"}, ""},
        {R"({"index": 5, "confidence": 0.9, "reason": "kept"})", 3, RouteSuggestion{-1, 0.0, "kept"}, ""},
        {R"({"index": 0, "confidence": 0.9})", 0, RouteSuggestion{-1, 0.0, ""}, ""},
        {R"({"index": 1})", 3, RouteSuggestion{1, 0.0, ""}, ""},
        {R"({"confidence": 1.5})", 3, RouteSuggestion{-1, 0.0, ""}, ""},
        {R"({"index": 2, "confidence": 1.5})", 3, RouteSuggestion{2, 1.5, ""}, ""},
        {R"({"index": "1", "confidence": 0.8})", 3, std::nullopt, "route JSON parse: "},
        {R"({"index": 1.5})", 3, std::nullopt, "route JSON parse: "},
        {R"({"index": 1, "index": 2})", 3, std::nullopt, "route JSON parse: "},
        {"no object here", 3, std::nullopt, "no JSON object in route reply: no object here"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_route_reply(c.reply, c.candidates);
        if (c.suggestion) {
            ASSERT_TRUE(parsed) << c.reply << ": " << parsed.error();
            EXPECT_EQ(parsed->index, c.suggestion->index) << c.reply;
            EXPECT_EQ(parsed->confidence, c.suggestion->confidence) << c.reply;
            EXPECT_EQ(parsed->reason, c.suggestion->reason) << c.reply;
        } else {
            ASSERT_FALSE(parsed) << c.reply;
            EXPECT_EQ(parsed.error().rfind(c.error_prefix, 0), 0u) << parsed.error();
        }
    }
    // The reply quoted in the error is cut to 160 characters, not bytes, so no character is split.
    auto long_reply = parse_route_reply(repeated("말", 300), 1);
    ASSERT_FALSE(long_reply);
    EXPECT_EQ(long_reply.error(), "no JSON object in route reply: " + repeated("말", 160));
}

TEST(RouteSuggestion, AsksTheModelOnce) {
    testing::FakeOpenAiServer fake;
    corvane::testing::TempDir dir("rec-route");
    // The minutes end with the very object expected as the answer; nothing else in this test tells
    // the fake server what to reply.
    const std::string minutes = "# 회의록\n출시 일정\n" R"({"index": 1, "confidence": 0.7, "reason": "출시"})";
    put(dir / "a.minutes.md", minutes);
    RouteRequest request{(dir / "a.minutes.md").string(), {"alpha", "launch"}, "openai", fake.base(), "fake-model",
                         std::string("")};
    auto suggestion = route_suggest_core(request);
    ASSERT_TRUE(suggestion) << suggestion.error();
    EXPECT_EQ(suggestion->index, 1);
    EXPECT_EQ(suggestion->confidence, 0.7);
    EXPECT_EQ(suggestion->reason, "출시");
    // The written record keeps this key order, since the comparison is on text.
    EXPECT_EQ(dump_record(*suggestion), R"({"index":1,"confidence":0.7,"reason":"출시"})");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& body = requests[0].at("body");
    EXPECT_EQ(body.at("messages"),
              json::array({{{"role", "system"}, {"content", std::string(kRouteInstruction)}},
                           {{"role", "user"}, {"content", "후보 워크스페이스:\n0: alpha\n1: launch\n\n회의 전사:\n\n" + minutes}}}));
    // A missing `stream` counts as false here, so either form of a plain request passes.
    EXPECT_FALSE(body.value("stream", false));
    EXPECT_FALSE(requests[0].at("headers").contains("Authorization"));  // an empty key is none
}

TEST(RouteSuggestion, Failures) {
    corvane::testing::TempDir dir("rec-route-err");
    put(dir / "blank.md", " \n\t");
    put(dir / "ok.md", "{}");
    // Nothing listens on this port, so an attempt to connect fails. The first three rows use it
    // too and still report the file, which shows that the file is checked before the server is
    // asked.
    const std::string nowhere = fmt::format("http://127.0.0.1:{}/v1", testing::closed_port());
    struct Case {
        std::string path, endpoint, error;
    };
    const Case cases[] = {
        {(dir / "missing.md").string(), nowhere, "transcript not found: " + (dir / "missing.md").string()},
        {dir.path().string(), nowhere, "transcript not found: " + dir.path().string()},
        {(dir / "blank.md").string(), nowhere, "transcript is empty"},
        {(dir / "ok.md").string(), nowhere,
         "LLM_UNREACHABLE: " + nowhere + " · " + chat::local_ai::recommend().install_hint()},
    };
    for (const auto& c : cases) {
        auto answer = route_suggest_core({c.path, {"a"}, "ollama", c.endpoint, "m", std::nullopt});
        ASSERT_FALSE(answer) << c.path;
        EXPECT_EQ(answer.error(), c.error);
    }
}

}  // namespace
}  // namespace corvane::recordings
