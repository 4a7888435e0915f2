#include "features/mcp/tool_result.h"

#include "features/mcp/tool_result_forms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace corvane::mcp {
namespace {

using bridge::BridgeResponse;

}  // namespace

// Failures show the result as the agent would read it.
static void PrintTo(const ToolResult& result, std::ostream* out) { *out << to_json(result).dump(); }

namespace {

TEST(McpToolResultJson, ResultsItemsAndErrorsAreWrittenAsTheProtocolReadsThem) {
    ToolResult result;
    result.content.push_back(ContentItem::png_image("iVBORw0KGgo="));
    result.content.push_back(ContentItem::text_item("{\"width\":3}"));
    EXPECT_EQ(to_json(result).dump(),
              R"({"content":[{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},)"
              R"({"type":"text","text":"{\"width\":3}"}],"isError":false})");
    EXPECT_EQ(to_json(ToolResult::error_text("bad")).dump(),
              R"({"content":[{"type":"text","text":"bad"}],"isError":true})");
    EXPECT_EQ(to_json(McpError{-32602, "tool not found", std::nullopt}).dump(),
              R"({"code":-32602,"message":"tool not found"})");
    EXPECT_EQ(to_json(McpError{-32603, "internal", json{{"b", 1}, {"a", 2}}}).dump(),
              R"({"code":-32603,"message":"internal","data":{"a":2,"b":1}})");
}

TEST(McpToolResultJson, PrettyAndCompactRenderings) {
    json data = json::parse(R"({"b":1,"a":[],"c":{},"d":[1.5,"x"]})");
    EXPECT_EQ(compact_json(data), R"({"a":[],"b":1,"c":{},"d":[1.5,"x"]})");
    EXPECT_EQ(pretty_json(data), "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": [\n    1.5,\n    \"x\"\n  ]\n}");
    EXPECT_EQ(pretty_json(json(nullptr)), "null");
    // Invalid UTF-8 is replaced, not thrown.
    EXPECT_EQ(compact_json(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

// One outcome of each kind, and what every form makes of it.
const std::string kUnreachable =
        "Corvane Pro is not reachable right now — it is probably starting up or restarting. Nothing is broken: "
        "wait a few seconds and make the same call again. If it keeps failing, Corvane Pro is not running.";

BridgeResponse answer(bool ok, std::optional<json> data, std::optional<std::string> error) {
    BridgeResponse response;
    response.ok = ok;
    response.data = std::move(data);
    response.error = std::move(error);
    return response;
}

struct FormCase {
    BridgeOutcome outcome;
    std::string bridge_call, browser, command, request;
};

TEST(McpBodyForms, EachFormShapesAnswersAndFailuresByItsOwnRules) {
    const FormCase cases[] = {
            {tl::unexpected(kUnreachable), kUnreachable, kUnreachable, kUnreachable, kUnreachable},
            {answer(true, std::nullopt, std::nullopt), "null", "null", "ok", "null"},
            {answer(false, std::nullopt, std::nullopt), "bridge error: (no message)", "browser error",
             "error: (no message)", "confirm bridge error: (no message)"},
            {answer(false, std::nullopt, "rpc timeout"), "bridge error: rpc timeout", "rpc timeout",
             "error: rpc timeout", "confirm bridge error: rpc timeout"},
            {answer(true, json::parse(R"({"b":1,"a":[]})"), std::nullopt), "{\n  \"a\": [],\n  \"b\": 1\n}",
             "{\n  \"a\": [],\n  \"b\": 1\n}", R"({"a":[],"b":1})", R"({"a":[],"b":1})"},
            {answer(true, json(true), std::nullopt), "true", "true", "true", "true"},
    };
    for (const FormCase& c : cases) {
        EXPECT_EQ(bridge_call_result(c.outcome), ToolResult::text(c.bridge_call));
        EXPECT_EQ(browser_text_result(c.outcome), ToolResult::text(c.browser));
        EXPECT_EQ(front_end_command_result(c.outcome), ToolResult::text(c.command));
        EXPECT_EQ(front_end_request_result("confirm", c.outcome), ToolResult::text(c.request));
    }
    EXPECT_FALSE(bridge_failure_result(answer(true, std::nullopt, std::nullopt)));
    EXPECT_EQ(bridge_failure_result(answer(false, std::nullopt, "x")), ToolResult::text("bridge error: x"));
}

TEST(McpBodyForms, CapturesGiveAnImageAndTheRestOfTheData) {
    struct Case {
        BridgeOutcome outcome;
        ToolResult expected;
    };
    ToolResult picture;
    picture.content = {ContentItem::png_image("iVBORw0KGgo="), ContentItem::text_item(R"({"pane":"left","width":3})")};
    const std::string empty = "capture returned an empty PNG (viewer not ready?)";
    const Case cases[] = {
            {tl::unexpected(kUnreachable), ToolResult::text(kUnreachable)},
            {answer(false, std::nullopt, std::nullopt), ToolResult::text("capture bridge error: (no message)")},
            {answer(false, std::nullopt, "rpc timeout"), ToolResult::text("capture bridge error: rpc timeout")},
            {answer(true, json::parse(R"({"width":3,"base64":"iVBORw0KGgo=","pane":"left"})"), std::nullopt), picture},
            {answer(true, json::parse(R"({"error":"no element selected","base64":"iVBORw0KGgo="})"), std::nullopt),
             ToolResult::text("capture failed: no element selected")},
            {answer(true, json::parse(R"({"base64":"","width":3})"), std::nullopt), ToolResult::text(empty)},
            {answer(true, json::parse(R"({"base64":5})"), std::nullopt), ToolResult::text(empty)},
            {answer(true, json::parse(R"({"error":7})"), std::nullopt), ToolResult::text(empty)},
            {answer(true, json("iVBORw0KGgo="), std::nullopt), ToolResult::text(empty)},
            {answer(true, std::nullopt, std::nullopt), ToolResult::text(empty)},
    };
    for (const Case& c : cases) EXPECT_EQ(capture_result(c.outcome), c.expected) << to_json(c.expected).dump();
}

TEST(McpBodyForms, WorkspaceRootIsTakenOnlyFromAGoodAnswer) {
    struct Case {
        BridgeOutcome outcome;
        std::optional<std::string> root;
    };
    const Case cases[] = {
            {answer(true, json{{"workspace_root", "/home/u/w"}}, std::nullopt), "/home/u/w"},
            {answer(true, json{{"workspace_root", 5}}, std::nullopt), std::nullopt},
            {answer(true, json::object(), std::nullopt), std::nullopt},
            {answer(true, json("/home/u/w"), std::nullopt), std::nullopt},
            {answer(false, json{{"workspace_root", "/w"}}, "no window"), std::nullopt},
            {tl::unexpected(kUnreachable), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(workspace_root_from(c.outcome), c.root);
}

TEST(McpBodyForms, RequestsCarryTheirMembersInOrder) {
    EXPECT_EQ(bridge::to_json_line(front_end_command("zoom", json{{"level", 1.5}})),
              R"({"kind":"cmd","cmd_kind":"zoom","args":{"level":1.5}})");

    bridge::BridgeRequest request = front_end_request("confirm", json{{"prompt", "go?"}}, 30000);
    ordered_json written = bridge::to_json(request);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "cmd_kind", "args", "request_id", "timeout_ms"}));
    EXPECT_EQ(written["kind"], "cmd_rpc");
    EXPECT_EQ(written["args"], ordered_json({{"prompt", "go?"}}));
    EXPECT_EQ(written["timeout_ms"], 30000);
    const std::regex id("confirm-[0-9]{19}-" + std::to_string(::getpid()) + "-[0-9]+");
    EXPECT_TRUE(std::regex_match(written["request_id"].get<std::string>(), id)) << written["request_id"];

    ordered_json capture = bridge::to_json(
            front_end_request("capture_viewport", json::object(), 15000, "corvane_capture_viewport"));
    EXPECT_EQ(capture["cmd_kind"], "capture_viewport");
    EXPECT_TRUE(capture["request_id"].get<std::string>().starts_with("corvane_capture_viewport-"));
}

TEST(McpBodyForms, AgentWaitsAreCappedAtTenMinutes) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
            {0, 0}, {60000, 60000}, {600000, 600000}, {600001, 600000},
            {std::numeric_limits<std::uint64_t>::max(), 600000},
    };
    for (auto [given, expected] : cases) {
        EXPECT_EQ(clamp_agent_wait_ms(given), expected) << given;
        ordered_json written = bridge::to_json(front_end_request("wait_for_user_action", json::object(), given));
        EXPECT_EQ(written["timeout_ms"].get<std::uint64_t>(), expected) << given;
    }
}

TEST(McpBodyForms, RequestIdsNeverRepeatEvenWhenTheClockDoes) {
    std::mutex mutex;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            for (int i = 0; i < 1000; ++i) mine.push_back(front_end_request_id("confirm"));
            std::lock_guard lock(mutex);
            ids.insert(mine.begin(), mine.end());
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ids.size(), 8000u);
}

}  // namespace
}  // namespace corvane::mcp
