#include "features/mcp/resources.h"

#include "tests/features/mcp/fake_app.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::mcp {
namespace {

using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::ClientError;
using bridge::ClientErrorKind;


using fakes::FakeApp;
using fakes::kNotReachable;

TEST(McpResources, ListsTheEightResourcesWithUriAndNameOnly) {
    ordered_json expected = ordered_json::parse(R"js({"resources":[
        {"uri":"corvane://ping","name":"Corvane ping"},
        {"uri":"corvane://workspace/info","name":"Corvane workspace info"},
        {"uri":"corvane://workspace/tree","name":"Corvane workspace file tree"},
        {"uri":"corvane://file/active","name":"Corvane active file"},
        {"uri":"corvane://selection/text","name":"Corvane selection (text)"},
        {"uri":"corvane://selection/html","name":"Corvane selection (HTML)"},
        {"uri":"corvane://element/active","name":"Corvane selected element"},
        {"uri":"corvane://region/current.png","name":"Corvane region capture (PNG)"}]})js");
    EXPECT_EQ(list_resources(), expected);
}

TEST(McpResources, PingIsAnsweredWithoutTheApp) {
    FakeApp app;
    app.answer = tl::unexpected(ClientError{ClientErrorKind::NotReachable, ""});
    auto read = read_resource("corvane://ping", app.sender());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, ordered_json::parse(R"({"contents":[{"uri":"corvane://ping","mimeType":"text","text":"pong"}]})"));
    EXPECT_TRUE(app.asked.empty());
}

TEST(McpResources, OnlyExactUrisAreKnown) {
    for (std::string uri : {"corvane://nope", "CORVANE://PING", "corvane://Ping", "corvane://ping/",
                            "corvane://workspace/info?x=1", "corvane://region/current.png ", ""}) {
        FakeApp app;
        auto read = read_resource(uri, app.sender());
        ASSERT_FALSE(read) << uri;
        EXPECT_EQ(read.error(), (RpcError{kResourceNotFound, "resource_not_found", json{{"uri", uri}}})) << uri;
        EXPECT_TRUE(app.asked.empty()) << uri;
    }
}

TEST(McpResources, EachTextResourceAsksForItsOwnKind) {
    struct Case {
        std::string uri;
        std::string kind_line;  // the request as the app receives it
    };
    const Case cases[] = {
        {"corvane://workspace/info", R"({"kind":"workspace_info"})"},
        {"corvane://workspace/tree", R"({"kind":"workspace_tree","root":null,"max_depth":4,"max_entries":400})"},
        {"corvane://file/active", R"({"kind":"active_file"})"},
        {"corvane://selection/text", R"({"kind":"selection_text"})"},
        {"corvane://selection/html", R"({"kind":"selection_html"})"},
        {"corvane://element/active", R"({"kind":"selected_element"})"},
        {"corvane://region/current.png", R"({"kind":"region_png"})"},
    };
    for (const auto& c : cases) {
        FakeApp app;
        (void)read_resource(c.uri, app.sender());
        ASSERT_EQ(app.asked.size(), 1u) << c.uri;
        EXPECT_EQ(bridge::to_json_line(app.asked[0]), c.kind_line) << c.uri;
    }
}

TEST(McpResources, TextResourcesShapeEachKindOfAnswer) {
    const std::string uri = "corvane://selection/text";
    struct Case {
        ClientOutcome answer;
        RpcOutcome expected;
    };
    auto text = [&](std::string t) {
        return RpcOutcome(ordered_json{{"contents", {{{"uri", uri}, {"mimeType", "text"}, {"text", t}}}}});
    };
    const Case cases[] = {
        {BridgeResponse::ok_with(json{{"text", "hi"}, {"a", {1, 2}}, {"e", json::object()}}),
         text("{\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"text\": \"hi\"\n}")},
        {BridgeResponse::ok_with("plain"), text("\"plain\"")},
        {BridgeResponse{true, std::nullopt, std::nullopt}, text("null")},
        {BridgeResponse::err("no window"), rpc_error(kInternalError, "no window")},
        {BridgeResponse{false, std::nullopt, std::nullopt}, rpc_error(kInternalError, "bridge rejected request")},
        {tl::unexpected(ClientError{ClientErrorKind::NotReachable, ""}),
         rpc_error(kResourceNotFound, kNotReachable, json{{"uri", uri}})},
        {tl::unexpected(ClientError{ClientErrorKind::Io, "timed out"}),
         rpc_error(kResourceNotFound, "bridge io error: timed out", json{{"uri", uri}})},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.answer = c.answer;
        EXPECT_EQ(read_resource(uri, app.sender()), c.expected);
    }
}

TEST(McpResources, RegionCaptureIsPassedOnAsABlob) {
    const std::string uri = "corvane://region/current.png";
    auto blob = [&](std::string b) {
        return RpcOutcome(ordered_json{{"contents", {{{"uri", uri}, {"mimeType", "image/png"}, {"blob", b}}}}});
    };
    struct Case {
        ClientOutcome answer;
        RpcOutcome expected;
    };
    const Case cases[] = {
        {BridgeResponse::ok_with(json{{"base64", "iVBORw0KGgo="}, {"w", 3}}), blob("iVBORw0KGgo=")},
        {BridgeResponse::ok_with(json{{"base64", "not base64 at all"}}), blob("not base64 at all")},
        {BridgeResponse::ok_with(json{{"base64", 5}}), blob("")},
        {BridgeResponse::ok_with(json::object()), blob("")},
        {BridgeResponse{true, std::nullopt, std::nullopt}, blob("")},
        {BridgeResponse{false, std::nullopt, std::nullopt}, rpc_error(kInternalError, "bridge error")},
        {BridgeResponse::err("no region"), rpc_error(kInternalError, "no region")},
        {tl::unexpected(ClientError{ClientErrorKind::PortFileNotU16, ""}),
         rpc_error(kResourceNotFound, "port file contents not a u16", json{{"uri", uri}})},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.answer = c.answer;
        EXPECT_EQ(read_resource(uri, app.sender()), c.expected);
    }
}

}  // namespace
}  // namespace corvane::mcp

#include "features/mcp/resource_mirrors.h"

namespace corvane::mcp {
namespace {

TEST(McpResources, MirrorToolsAnswerLikeTheirResources) {
    FakeApp app;
    app.answer = BridgeResponse::ok_with(json{{"workspace_root", "/w"}});
    ToolBodies bodies;
    bodies.set("corvane_active_file", [](const ToolArgs&) { return ToolResult::text("installed elsewhere"); });
    add_resource_mirror_bodies(bodies, app.sender());

    struct Case {
        std::string tool;
        std::string text;
        std::optional<std::string> asked;  // the request line the app received
    };
    const Case cases[] = {
        {"corvane_ping", "pong", std::nullopt},
        {"corvane_workspace_info", "{\n  \"workspace_root\": \"/w\"\n}", R"({"kind":"workspace_info"})"},
        {"corvane_workspace_tree", "{\n  \"workspace_root\": \"/w\"\n}",
         R"({"kind":"workspace_tree","root":null,"max_depth":4,"max_entries":400})"},
        {"corvane_active_file", "installed elsewhere", std::nullopt},  // an existing body is kept
    };
    for (const auto& c : cases) {
        app.asked.clear();
        const ToolBody* body = bodies.find(c.tool);
        ASSERT_TRUE(body) << c.tool;
        EXPECT_EQ((*body)(ToolArgs()), ToolResult::text(c.text)) << c.tool;
        ASSERT_EQ(app.asked.size(), c.asked ? 1u : 0u) << c.tool;
        if (c.asked) {
            EXPECT_EQ(bridge::to_json_line(app.asked[0]), *c.asked) << c.tool;
        }
    }

    app.answer = tl::unexpected(ClientError{ClientErrorKind::NotReachable, ""});
    EXPECT_EQ((*bodies.find("corvane_workspace_info"))(ToolArgs()), ToolResult::error_text(kNotReachable));
}

}  // namespace
}  // namespace corvane::mcp
