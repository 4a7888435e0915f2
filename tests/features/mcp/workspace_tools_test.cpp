#include "features/mcp/workspace_tools.h"

#include "tests/features/mcp/fake_app.h"

#include "features/mcp/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::mcp {
namespace {

using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::ClientError;
using bridge::ClientErrorKind;

using fakes::kNotReachable;
const std::string kNoPrompt =
    "No suggested prompt yet. Tell the user to open Duvarur Azevod (⌥C), mark / draw / speak an instruction over the "
    "viewer, and send.";

std::string region_summary(int n) {
    return fmt::format("{}"
           " region(s) currently captured, ordered by their on-screen number. Each image below is preceded by a label "
           "line `Region N — <source document>`, so you can tell the user which captured area is which and reference "
           "them by number. In a dual/quad view regions from different documents coexist here.", n);
}

const std::set<std::string> kFamily = {
    "corvane_ping",           "corvane_workspace_info",     "corvane_workspace_tree",  "corvane_active_file",
    "corvane_workspace_memo", "corvane_selection_text",     "corvane_selection_html",  "corvane_element_active",
    "corvane_region_current_png", "corvane_region_list",    "corvane_suggested_prompt", "corvane_pane_pair",
    "corvane_workspace_files", "corvane_hyperframes",       "corvane_workspace_tools", "corvane_sidebar_selection",
};

// A stand-in for the app: records every request line and answers one canned outcome.
struct WorkspaceToolsApp {
    ClientOutcome answer = BridgeResponse::ok_with(nullptr);
    std::vector<std::string> asked;

    BridgeSend sender() {
        return [this](const BridgeRequest& request) {
            asked.push_back(bridge::to_json_line(request));
            return answer;
        };
    }
};

ToolResult image_only(std::string base64) {
    ToolResult result;
    result.content.push_back(ContentItem::png_image(std::move(base64)));
    return result;
}

ToolResult items(std::vector<ContentItem> content) { return ToolResult{std::move(content), false}; }

// The tools as an agent reaches them: the catalogue's schemas and decoding in front of the bodies.
class WorkspaceTools : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& catalogue = embedded_catalogue();
        ASSERT_TRUE(catalogue) << catalogue.error();
        auto server = CorvaneMcpServer::create(*catalogue, workspace_tool_bodies(app_.sender()), McpScope::Full);
        ASSERT_TRUE(server) << server.error();
        server_.emplace(std::move(*server));
    }

    ToolResult call(const std::string& tool, std::optional<json> args = std::nullopt) {
        auto outcome = server_->call_tool(tool, args, false);
        EXPECT_TRUE(outcome) << tool << ": " << outcome.error().message;
        return outcome ? *outcome : ToolResult{};
    }

    ToolResult answered(const std::string& tool, json data) {
        app_.answer = BridgeResponse::ok_with(std::move(data));
        app_.asked.clear();
        return call(tool);
    }

    WorkspaceToolsApp app_;
    std::optional<CorvaneMcpServer> server_;
};

TEST_F(WorkspaceTools, CoverTheirFamilyOfTheCatalogue) {
    auto names = workspace_tool_bodies(app_.sender()).names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kFamily);
    for (const auto& name : kFamily) EXPECT_TRUE(server_->registry().find(name)) << name;
}

TEST_F(WorkspaceTools, PlainForwardsSendTheirRequestAndPassTheDataOnPretty) {
    struct Case {
        std::string tool;
        std::optional<json> args;
        std::string request;
    };
    const Case cases[] = {
        {"corvane_workspace_info", std::nullopt, R"({"kind":"workspace_info"})"},
        {"corvane_workspace_tree", std::nullopt, R"({"kind":"workspace_tree","root":null,"max_depth":4,"max_entries":400})"},
        // The walk's bounds are not the agent's to change, whatever it sends.
        {"corvane_workspace_tree", json{{"max_depth", 9}, {"root", "/etc"}},
         R"({"kind":"workspace_tree","root":null,"max_depth":4,"max_entries":400})"},
        {"corvane_active_file", std::nullopt, R"({"kind":"active_file"})"},
        {"corvane_workspace_memo", std::nullopt, R"({"kind":"workspace_memo"})"},
        {"corvane_selection_text", std::nullopt, R"({"kind":"selection_text"})"},
        {"corvane_selection_html", std::nullopt, R"({"kind":"selection_html"})"},
        {"corvane_element_active", std::nullopt, R"({"kind":"selected_element"})"},
        {"corvane_pane_pair", std::nullopt, R"({"kind":"pane_pair"})"},
        {"corvane_hyperframes", std::nullopt, R"({"kind":"hyperframes","root":null})"},
        {"corvane_workspace_tools", json{{"root", "/x"}}, R"({"kind":"workspace_tools","root":null})"},
        {"corvane_workspace_files", std::nullopt,
         R"({"kind":"workspace_files","root":null,"max_depth":4,"max_entries":2000,"kinds":[],"path_contains":null,"path_excludes":[]})"},
        {"corvane_workspace_files", json{{"path_contains", nullptr}, {"max_entries", 5}},
         R"({"kind":"workspace_files","root":null,"max_depth":4,"max_entries":2000,"kinds":[],"path_contains":null,"path_excludes":[]})"},
        // Filters go on exactly as decoded: unknown kinds and upper case included.
        {"corvane_workspace_files",
         json{{"kinds", {"MD", "spreadsheet"}}, {"path_contains", "PLAN_"}, {"path_excludes", {"skills/", ".bak"}}},
         R"({"kind":"workspace_files","root":null,"max_depth":4,"max_entries":2000,"kinds":["MD","spreadsheet"],"path_contains":"PLAN_","path_excludes":["skills/",".bak"]})"},
    };
    // Keys come back sorted and nested values indented, whatever order the app wrote.
    app_.answer = *bridge::parse_bridge_response(R"({"ok":true,"data":{"b":[1,2.5],"a":{"y":null,"x":[]}}})");
    const std::string pretty = "{\n  \"a\": {\n    \"x\": [],\n    \"y\": null\n  },\n  \"b\": [\n    1,\n    2.5\n  ]\n}";
    for (const auto& c : cases) {
        app_.asked.clear();
        std::string label = c.tool + (c.args ? " " + c.args->dump() : "");
        EXPECT_EQ(call(c.tool, c.args), ToolResult::text(pretty)) << label;
        EXPECT_EQ(app_.asked, std::vector<std::string>{c.request}) << label;
    }
}

TEST_F(WorkspaceTools, ArgumentsThatDoNotDecodeReachNothing) {
    for (json args : {json{{"kinds", nullptr}}, json{{"path_excludes", nullptr}}, json{{"kinds", "md"}},
                      json{{"path_contains", 3}}}) {
        app_.asked.clear();
        ToolResult result = call("corvane_workspace_files", args);
        EXPECT_TRUE(result.is_error) << args.dump();
        ASSERT_EQ(result.content.size(), 1u) << args.dump();
        EXPECT_TRUE(result.content[0].text.starts_with("failed to deserialize parameters: ")) << result.content[0].text;
        EXPECT_TRUE(app_.asked.empty()) << args.dump();
    }
}

TEST_F(WorkspaceTools, PingAnswersWithoutTheApp) {
    app_.answer = tl::unexpected(ClientError{ClientErrorKind::NotReachable, ""});
    EXPECT_EQ(call("corvane_ping", json{{"anything", 1}}), ToolResult::text("pong"));
    EXPECT_TRUE(app_.asked.empty());
}

TEST_F(WorkspaceTools, FailuresAreWordedPerToolAndMarked) {
    struct Case {
        ClientOutcome answer;
        std::string text;          // what a forwarding or image tool says
        std::string sidebar_text;  // what the sidebar tool says
    };
    const Case cases[] = {
        {tl::unexpected(ClientError{ClientErrorKind::NotReachable, ""}), kNotReachable, kNotReachable},
        {tl::unexpected(ClientError{ClientErrorKind::PortFileNotU16, ""}), "port file contents not a u16",
         "port file contents not a u16"},
        {BridgeResponse::err("workspace_memo: not available in this build"),
         "bridge error: workspace_memo: not available in this build",
         "error: workspace_memo: not available in this build"},
        {BridgeResponse{false, std::nullopt, std::nullopt}, "bridge error: (no message)", "error: (no message)"},
    };
    for (const auto& c : cases) {
        app_.answer = c.answer;
        for (const auto& tool : kFamily) {
            if (tool == "corvane_ping") continue;
            app_.asked.clear();
            const std::string& text = tool == "corvane_sidebar_selection" ? c.sidebar_text : c.text;
            EXPECT_EQ(call(tool), ToolResult::error_text(text)) << tool << " / " << c.text;
            EXPECT_EQ(app_.asked.size(), 1u) << tool;  // one request, never retried by the body
        }
    }
}

TEST_F(WorkspaceTools, OkWithoutDataIsNullOrTheEmptyState) {
    app_.answer = BridgeResponse{true, std::nullopt, std::nullopt};
    const std::pair<std::string, std::string> cases[] = {
        {"corvane_workspace_info", "null"},
        {"corvane_workspace_files", "null"},
        {"corvane_sidebar_selection", "null"},
        {"corvane_region_current_png", "No region captured yet."},
        {"corvane_region_list", "No regions captured yet."},
        {"corvane_suggested_prompt", kNoPrompt},
    };
    for (const auto& [tool, text] : cases) EXPECT_EQ(call(tool), ToolResult::text(text)) << tool;
}

TEST_F(WorkspaceTools, CurrentRegionIsOneImageOrTheEmptyText) {
    struct Case {
        json data;
        ToolResult expected;
    };
    const Case cases[] = {
        {json{{"base64", "iVBORw0KGgo="}, {"mime_type", "image/png"}}, image_only("iVBORw0KGgo=")},
        // Passed on as the app sent it, never decoded or re-encoded.
        {json{{"base64", "not base64 at all"}}, image_only("not base64 at all")},
        {json{{"base64", ""}}, ToolResult::text("No region captured yet.")},
        {json{{"base64", 12}}, ToolResult::text("No region captured yet.")},
        {json{{"png", "iVBORw0KGgo="}}, ToolResult::text("No region captured yet.")},
        {json::array({"iVBORw0KGgo="}), ToolResult::text("No region captured yet.")},
        {json("iVBORw0KGgo="), ToolResult::text("No region captured yet.")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answered("corvane_region_current_png", c.data), c.expected) << c.data.dump();
        EXPECT_EQ(app_.asked, std::vector<std::string>{R"({"kind":"region_png"})"});
    }
}

TEST_F(WorkspaceTools, RegionListLabelsEachRegionBeforeItsImage) {
    auto text = ContentItem::text_item;
    auto png = ContentItem::png_image;
    json three = json::array({
        {{"index", 3}, {"source", "a.pdf"}, {"base64", "AAAA"}, {"id", "r3"}},
        {{"index", 1}, {"base64", ""}},                     // empty data still gets its image item
        {{"source", "b.md"}, {"base64", nullptr}},          // no index: 0; no string image: label only
    });
    struct Case {
        std::string name;
        json data;
        ToolResult expected;
    };
    const Case cases[] = {
        {"count below the list", {{"count", 2}, {"regions", three}},
         items({text(region_summary(2)), text("Region 3 — a.pdf"), png("AAAA"), text("Region 1"), png(""),
                text("Region 0 — b.md")})},
        {"count zero ignores the list", {{"count", 0}, {"regions", three}}, ToolResult::text("No regions captured yet.")},
        {"negative count", {{"count", -1}, {"regions", three}}, ToolResult::text("No regions captured yet.")},
        {"fractional count", {{"count", 1.5}, {"regions", three}}, ToolResult::text("No regions captured yet.")},
        {"count as text", {{"count", "2"}, {"regions", three}}, ToolResult::text("No regions captured yet.")},
        {"no count", {{"regions", three}}, ToolResult::text("No regions captured yet.")},
        {"count above an empty list", {{"count", 4}, {"regions", json::array()}}, items({text(region_summary(4))})},
        {"regions not a list", {{"count", 1}, {"regions", {{"index", 1}}}}, items({text(region_summary(1))})},
        {"no regions member", {{"count", 1}}, items({text(region_summary(1))})},
        {"odd entries", {{"count", 1}, {"regions", {{{"index", -2}, {"source", 7}}, {{"index", 2.0}}, "x"}}},
         items({text(region_summary(1)), text("Region 0"), text("Region 0"), text("Region 0")})},
        {"empty source", {{"count", 1}, {"regions", {{{"index", 12}, {"source", ""}, {"base64", "QQ=="}}}}},
         items({text(region_summary(1)), text("Region 12"), png("QQ==")})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answered("corvane_region_list", c.data), c.expected) << c.name;
        EXPECT_EQ(app_.asked, std::vector<std::string>{R"({"kind":"region_list"})"}) << c.name;
    }
}

TEST_F(WorkspaceTools, SuggestedPromptComesBackUntrimmedUnlessBlank) {
    const std::pair<json, std::string> cases[] = {
        {json{{"prompt", "  Make the chart blue.\n"}}, "  Make the chart blue.\n"},
        {json{{"prompt", "x"}, {"images", 2}}, "x"},
        {json{{"prompt", " \n\t \r\n"}}, kNoPrompt},
        {json{{"prompt", "\u3000\u00a0\u2028"}}, kNoPrompt},  // Unicode white space is blank too
        {json{{"prompt", ""}}, kNoPrompt},
        {json{{"prompt", nullptr}}, kNoPrompt},
        {json{{"prompt", 42}}, kNoPrompt},
        {json::object(), kNoPrompt},
    };
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(answered("corvane_suggested_prompt", data), ToolResult::text(text)) << data.dump();
        EXPECT_EQ(app_.asked, std::vector<std::string>{R"({"kind":"suggested_prompt"})"});
    }
}

TEST_F(WorkspaceTools, SidebarSelectionIsCompactJsonOnOneLine) {
    const std::pair<json, std::string> cases[] = {
        {json::array({"/w/a b.md", "/w/c.pdf"}), R"(["/w/a b.md","/w/c.pdf"])"},
        {json{{"paths", {"/w/x"}}, {"count", 1}}, R"({"count":1,"paths":["/w/x"]})"},
        {json::array(), "[]"},
    };
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(answered("corvane_sidebar_selection", data), ToolResult::text(text)) << data.dump();
        EXPECT_EQ(app_.asked, std::vector<std::string>{R"({"kind":"sidebar_selection"})"});
    }
}

// The in-app chat reaches the same bodies without an MCP process, all but the sidebar tool.
TEST_F(WorkspaceTools, InProcessCallsRunTheSameBodies) {
    app_.answer = BridgeResponse::ok_with(json{{"count", 1}, {"regions", {{{"index", 1}, {"base64", "QQ=="}}}}});
    auto list = server_->dispatch_local("corvane_region_list", json::object());
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(*list, items({ContentItem::text_item(region_summary(1)), ContentItem::text_item("Region 1"),
                            ContentItem::png_image("QQ==")}));

    app_.asked.clear();
    auto files = server_->dispatch_local("corvane_workspace_files", json{{"kinds", {"md"}}});
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(app_.asked, std::vector<std::string>{
                              R"({"kind":"workspace_files","root":null,"max_depth":4,"max_entries":2000,"kinds":["md"],"path_contains":null,"path_excludes":[]})"});

    app_.asked.clear();
    auto sidebar = server_->dispatch_local("corvane_sidebar_selection", json::object());
    ASSERT_FALSE(sidebar);
    EXPECT_EQ(sidebar.error(), (McpError{-32602, "unknown tool: corvane_sidebar_selection", std::nullopt}));
    EXPECT_TRUE(app_.asked.empty());
}

TEST(WorkspaceToolBodies, AddingKeepsBodiesInstalledElsewhere) {
    WorkspaceToolsApp app;
    ToolBodies bodies;
    bodies.set("corvane_region_list", [](const ToolArgs&) { return ToolResult::text("installed elsewhere"); });
    add_workspace_tool_bodies(bodies, app.sender());
    auto names = bodies.names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kFamily);
    EXPECT_EQ((*bodies.find("corvane_region_list"))(ToolArgs()), ToolResult::text("installed elsewhere"));
    EXPECT_TRUE(app.asked.empty());
    EXPECT_EQ((*bodies.find("corvane_selection_text"))(ToolArgs()), ToolResult::text("null"));
    EXPECT_EQ(app.asked, std::vector<std::string>{R"({"kind":"selection_text"})"});
}

}  // namespace
}  // namespace corvane::mcp
