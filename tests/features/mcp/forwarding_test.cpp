#include "features/mcp/forwarding.h"

#include "tests/features/mcp/fake_app.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace corvane::mcp {
namespace {

using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::ClientError;
using bridge::ClientErrorKind;
using bridge::RequestKind;


using fakes::FakeApp;
using fakes::kNotReachable;

ClientOutcome ok_data(json data) { return BridgeResponse::ok_with(std::move(data)); }
ClientOutcome ok_empty() { return BridgeResponse{true, std::nullopt, std::nullopt}; }
ClientOutcome refused(std::optional<std::string> error) { return BridgeResponse{false, std::nullopt, std::move(error)}; }
ClientOutcome unreachable() { return tl::unexpected(ClientError{ClientErrorKind::NotReachable, ""}); }

struct Expect {
    std::string text;
    bool is_error;
};

void expect_text(const ToolResult& result, const Expect& expected, const std::string& label) {
    ASSERT_EQ(result.content.size(), 1u) << label;
    EXPECT_EQ(result.content[0].type, ContentItem::Type::Text) << label;
    EXPECT_EQ(result.content[0].text, expected.text) << label;
    EXPECT_EQ(result.is_error, expected.is_error) << label;
}

TEST(McpForwarding, EachOperationWordsTheThreeOutcomesItsOwnWay) {
    struct Case {
        std::string label;
        ClientOutcome answer;
        Expect tool_call, browser, cmd, cmd_rpc;
    };
    const Case cases[] = {
        {"data", ok_data(json{{"b", 1}, {"a", "x"}}),
         {"{\n  \"a\": \"x\",\n  \"b\": 1\n}", false}, {"{\n  \"a\": \"x\",\n  \"b\": 1\n}", false},
         {R"({"a":"x","b":1})", false}, {R"({"a":"x","b":1})", false}},
        {"string data", ok_data("q\"uote"),
         {R"("q\"uote")", false}, {R"("q\"uote")", false}, {R"("q\"uote")", false}, {R"("q\"uote")", false}},
        {"no data", ok_empty(), {"null", false}, {"null", false}, {"ok", false}, {"null", false}},
        {"refused without text", refused(std::nullopt),
         {"bridge error: (no message)", true}, {"browser error", true}, {"error: (no message)", true},
         {"annotation_add bridge error: (no message)", true}},
        {"refused with empty text", refused(""),
         {"bridge error: ", true}, {"", true}, {"error: ", true}, {"annotation_add bridge error: ", true}},
        {"front-end did not answer", refused("rpc timeout"),
         {"bridge error: rpc timeout", true}, {"rpc timeout", true}, {"error: rpc timeout", true},
         {"annotation_add bridge error: rpc timeout", true}},
        {"app not running", unreachable(),
         {kNotReachable, true}, {kNotReachable, true}, {kNotReachable, true}, {kNotReachable, true}},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.answer = c.answer;
        expect_text(bridge_tool_call(BridgeRequest(RequestKind::VideoInfo), app.sender()), c.tool_call, c.label + " tool");
        expect_text(browser_tool_text(BridgeRequest(RequestKind::BrowserBack), app.sender()), c.browser, c.label + " browser");
        expect_text(forward_cmd("open_file", json{{"path", "/a"}}, app.sender()), c.cmd, c.label + " cmd");
        expect_text(forward_json_cmd_rpc("annotation_add", json{{"n", 1}}, 5000, app.sender()), c.cmd_rpc,
                    c.label + " cmd_rpc");
        EXPECT_EQ(app.asked.size(), 4u);
    }
}

TEST(McpForwarding, FrontEndRequestsCarryKindArgumentsAndAnIdOfTheirOwn) {
    FakeApp app;
    json args = {{"path", "/a"}};
    (void)forward_cmd("open_file", args, app.sender());
    (void)forward_json_cmd_rpc("annotation_add", json{{"n", 1}}, 7000, app.sender());
    (void)forward_json_cmd_rpc("annotation_add", json{{"n", 1}}, 7000, app.sender());
    ASSERT_EQ(app.asked.size(), 3u);
    EXPECT_EQ(bridge::to_json_line(app.asked[0]), R"({"kind":"cmd","cmd_kind":"open_file","args":{"path":"/a"}})");
    EXPECT_EQ(args, (json{{"path", "/a"}}));  // the caller's value is left as it was

    const auto* id1 = app.asked[1].get<std::string>("request_id");
    const auto* id2 = app.asked[2].get<std::string>("request_id");
    ASSERT_TRUE(id1 && id2);
    EXPECT_TRUE(std::regex_match(*id1, std::regex("annotation_add-[0-9][-0-9]*"))) << *id1;
    EXPECT_NE(*id1, *id2);
    EXPECT_EQ(*app.asked[1].get<std::uint64_t>("timeout_ms"), 7000u);
    EXPECT_EQ(*app.asked[1].get<json>("args"), (json{{"n", 1}}));
}

TEST(McpForwarding, CaptureAnswersBecomeAPictureOrAReason) {
    struct Case {
        std::string label;
        ClientOutcome answer;
        std::optional<std::string> image;  // the image item's data, when there is one
        std::string text;
        bool is_error;
    };
    const Case cases[] = {
        {"picture", ok_data(json{{"base64", "B64"}, {"width", 800}, {"height", 600}}), "B64",
         R"({"height":600,"width":800})", false},
        {"error wins", ok_data(json{{"base64", "B64"}, {"error", "no iframe"}}), std::nullopt, "capture failed: no iframe",
         true},
        {"numeric error is no error", ok_data(json{{"base64", "B64"}, {"error", 3}}), "B64", R"({"error":3})", false},
        {"empty picture", ok_data(json{{"base64", ""}}), std::nullopt, "capture returned an empty PNG (viewer not ready?)",
         true},
        {"no data", ok_empty(), std::nullopt, "capture returned an empty PNG (viewer not ready?)", true},
        {"refused", refused("busy"), std::nullopt, "capture bridge error: busy", true},
        {"refused without text", refused(std::nullopt), std::nullopt, "capture bridge error: (no message)", true},
        {"unreachable", unreachable(), std::nullopt, kNotReachable, true},
    };
    for (const auto& c : cases) {
        ToolResult result = forward_capture_response(c.answer);
        size_t text_at = c.image ? 1 : 0;
        ASSERT_EQ(result.content.size(), text_at + 1) << c.label;
        if (c.image) {
            EXPECT_EQ(result.content[0].type, ContentItem::Type::Image) << c.label;
            EXPECT_EQ(result.content[0].text, *c.image) << c.label;
            EXPECT_EQ(result.content[0].mime_type, "image/png") << c.label;
        }
        EXPECT_EQ(result.content[text_at].text, c.text) << c.label;
        EXPECT_EQ(result.is_error, c.is_error) << c.label;
    }
}

TEST(McpForwarding, WorkspaceRootIsReadOrQuietlyMissing) {
    struct Case {
        ClientOutcome answer;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {ok_data(json{{"workspace_root", "/w"}, {"version", "1"}}), "/w"},
        {ok_data(json{{"workspace_root", ""}}), ""},
        {ok_data(json{{"workspace_root", nullptr}}), std::nullopt},
        {ok_data("workspace_root"), std::nullopt},
        {refused("x"), std::nullopt},
        {unreachable(), std::nullopt},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.answer = c.answer;
        EXPECT_EQ(resolve_workspace_root(app.sender()), c.expected);
        ASSERT_EQ(app.asked.size(), 1u);
        EXPECT_EQ(app.asked[0].kind(), RequestKind::WorkspaceInfo);
    }
}

}  // namespace
}  // namespace corvane::mcp
