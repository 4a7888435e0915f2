#include "features/mcp/local_bodies.h"

#include "features/mcp/server.h"

#include "tests/support/test_support.h"

#include "core/text.h"
#include "features/png_diff/png_diff.h"
#include "features/sketch_state/sketch_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace corvane::mcp {
namespace {

using bridge::BridgeResponse;
using bridge::ClientError;
using bridge::ClientErrorKind;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::lines_of;
using corvane::testing::read_file;
using corvane::testing::write_file;

// The app as the local bodies see it: a workspace root, or none, or not running at all.
struct WorkspaceApp {
    std::optional<std::string> root;
    bool running = true;
    std::vector<std::string> asked;

    BridgeSend sender() {
        return [this](const bridge::BridgeRequest& request) -> ClientOutcome {
            asked.push_back(bridge::to_json_line(request));
            if (!running) return tl::unexpected(ClientError{ClientErrorKind::NotReachable, {}});
            if (request.name() == "workspace_info")
                return BridgeResponse::ok_with(root ? json{{"workspace_root", *root}} : json{{"workspace_root", nullptr}});
            return BridgeResponse::ok_with(json{{"queued", true}});
        };
    }
};

ToolResult text(std::string t) { return ToolResult::text(std::move(t)); }
ToolResult error(std::string t) { return ToolResult::error_text(std::move(t)); }

class LocalTools : public ::testing::Test {
protected:
    void SetUp() override { build({}); }

    void build(const KnowledgeQueries& knowledge) {
        const auto& catalogue = embedded_catalogue();
        ASSERT_TRUE(catalogue) << catalogue.error();
        auto registry = build_registry(*catalogue, local_tool_bodies(app_.sender(), knowledge), limiter_);
        ASSERT_TRUE(registry) << registry.error();
        registry_.emplace(std::move(*registry));
    }

    ToolResult call(const std::string& tool, json args = json::object()) {
        auto outcome = registry_->call(tool, args);
        EXPECT_TRUE(outcome) << tool << ": " << outcome.error().message;
        return outcome ? *outcome : ToolResult{};
    }

    std::string only_text(const ToolResult& result) {
        EXPECT_EQ(result.content.size(), 1u);
        return result.content.empty() ? "" : result.content[0].text;
    }

    TempDir workspace_{"local-tools"};
    WorkspaceApp app_{workspace_.path().string()};
    // Generous buckets: these tests are about the bodies, not the limiter.
    RateLimiter limiter_{&std::chrono::steady_clock::now, 1000.0, 1000.0};
    std::optional<Registry> registry_;
};

std::string png_of(std::uint32_t w, std::uint32_t h, std::uint8_t red) {
    png_diff::RgbaImage image{w, h, {}};
    for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {red, 0, 0, 255});
    return base64_encode(*png_diff::encode_rgba(image));
}

TEST_F(LocalTools, CaptureDiffAnswersThePictureThenTheSummaryInKeyOrder) {
    auto same = call("corvane_capture_diff", {{"before_base64", png_of(3, 2, 10)}, {"after_base64", png_of(3, 2, 10)}});
    ASSERT_EQ(same.content.size(), 2u);
    EXPECT_FALSE(same.is_error);
    EXPECT_EQ(same.content[0].type, ContentItem::Type::Image);
    EXPECT_EQ(same.content[0].mime_type, "image/png");
    EXPECT_TRUE(base64_decode(same.content[0].text));
    EXPECT_EQ(same.content[1].text,
              R"({"bbox":null,"changed_pixels":0,"changed_ratio":0.0,"height":2,"threshold":0.10000000149011612,)"
              R"("total_pixels":6,"width":3})");

    auto changed = call("corvane_capture_diff",
                        {{"before_base64", png_of(4, 2, 0)}, {"after_base64", png_of(4, 2, 255)}, {"threshold", 0.5}});
    EXPECT_EQ(changed.content.at(1).text,
              R"({"bbox":[0,0,4,2],"changed_pixels":8,"changed_ratio":1.0,"height":2,"threshold":0.5,)"
              R"("total_pixels":8,"width":4})");
    EXPECT_TRUE(app_.asked.empty());  // no bridge request
}

TEST_F(LocalTools, CaptureDiffFailuresAreMarkedAndNamed) {
    struct Case { json args; std::string text; };
    const Case cases[] = {
        {{{"before_base64", "data:image/png;base64," + png_of(1, 1, 0)}, {"after_base64", png_of(1, 1, 0)}},
         "capture_diff failed: before_base64 decode: Invalid symbol 58, offset 4."},
        {{{"before_base64", png_of(1, 1, 0)}, {"after_base64", "Zg="}}, "capture_diff failed: after_base64 decode: Invalid padding"},
        {{{"before_base64", base64_encode("not a png")}, {"after_base64", png_of(1, 1, 0)}}, ""},
    };
    for (const auto& c : cases) {
        auto result = call("corvane_capture_diff", c.args);
        EXPECT_TRUE(result.is_error);
        if (!c.text.empty()) { EXPECT_EQ(result, error(c.text)); }
        else EXPECT_EQ(only_text(result).rfind("capture_diff failed: png decode header: ", 0), 0u) << only_text(result);
    }
}

TEST_F(LocalTools, SketchToolsWorkOnTheProcesssSketch) {
    sketch_state::clear_current_png();
    const std::string no_sketch = "No sketch yet. Tell the user to open paint mode (⌘⇧P) and draw their intent first.";
    EXPECT_EQ(call("corvane_sketch_current_png"), text(no_sketch));
    EXPECT_EQ(call("corvane_sketch_save", {{"name", "plan"}}), error("no current sketch"));
    EXPECT_EQ(call("corvane_sketch_save", {{"name", "a b"}}),
              error(R"(invalid sketch name: must match [a-zA-Z0-9_-]{1,64} (got "a b"))"));

    sketch_state::set_current_png("\x89PNG-bytes");
    auto current = call("corvane_sketch_current_png");
    ASSERT_EQ(current.content.size(), 1u);
    EXPECT_EQ(current.content[0], ContentItem::png_image(base64_encode("\x89PNG-bytes")));

    auto saved = call("corvane_sketch_save", {{"name", "plan"}});
    const auto file = workspace_.path() / ".corvane" / "sketches" / "plan.png";
    EXPECT_EQ(saved, text(R"({"saved":)" + json(file.string()).dump() + R"(,"label":"plan"})"));
    EXPECT_EQ(read_file(file), "\x89PNG-bytes");

    EXPECT_EQ(call("corvane_sketch_clear"), text("cleared"));
    EXPECT_EQ(call("corvane_sketch_current_png"), text(no_sketch));
    EXPECT_EQ(call("corvane_sketch_clear"), text("cleared"));
}

TEST_F(LocalTools, SketchSaveTextStaysJsonForAnyWorkspacePath) {
    TempDir parent("local-tools");
    auto odd = parent.path() / "say \"hi\" \\ there";
    std::filesystem::create_directories(odd);
    app_.root = odd.string();
    sketch_state::set_current_png("png");
    auto saved = call("corvane_sketch_save", {{"name", "x"}});
    sketch_state::clear_current_png();
    auto parsed = json::parse(only_text(saved));
    EXPECT_EQ(parsed["saved"], (odd / ".corvane" / "sketches" / "x.png").string());
    EXPECT_EQ(parsed["label"], "x");
}

TEST_F(LocalTools, WithoutAWorkspaceEachToolSaysSoAndWritesNothing) {
    struct Case { std::string tool; json args; std::string text; };
    const Case cases[] = {
        {"corvane_sketch_save", {{"name", "x"}}, "no workspace open — sketch_save requires an open Corvane workspace"},
        {"corvane_agent_message_post", {{"body", "hi"}}, "no workspace open — agent_message_post needs an active workspace"},
        {"corvane_agent_question_ask", {{"body", "hi"}}, "no workspace open"},
        {"corvane_agent_answer_post", {{"body", "hi"}}, "no workspace open"},
        {"corvane_agent_message_list", json::object(), "no workspace open"},
        {"corvane_audit_log_query", json::object(), "no workspace open"},
    };
    for (bool running : {true, false}) {
        app_.root.reset();
        app_.running = running;
        for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), error(c.text)) << c.tool;
    }
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / ".corvane"));
}

TEST_F(LocalTools, PostsAnswerTheirEntryAndLeaveAnAuditLine) {
    auto posted = call("corvane_agent_question_ask", {{"body", "which port?"}, {"from", "codex"}, {"to", nullptr}});
    EXPECT_FALSE(posted.is_error);
    std::smatch m;
    const std::string entry = only_text(posted);
    ASSERT_TRUE(std::regex_match(entry, m, std::regex(R"re(\{"body":"which port\?","from":"codex","id":"(q_[0-9a-f]+_[0-9a-f]{4,8})",)re"
                                                     R"re("kind":"question","ref":null,"to":null,"ts":\d+\})re")))
        << entry;
    auto answered = call("corvane_agent_answer_post", {{"body", "8080"}, {"ref", m[1].str()}, {"to", "codex"}});
    EXPECT_NE(only_text(answered).find(R"("id":"a_)"), std::string::npos);

    auto messages = lines_of(read_file(workspace_.path() / ".corvane" / "agent-messages.jsonl"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], entry);  // the answer is the line as written

    auto audit = lines_of(read_file(workspace_.path() / ".corvane" / "audit-log.jsonl"));
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_TRUE(std::regex_match(audit[1], std::regex(R"(\{"args":\{"body_len":4,"kind":"answer","ref":"q_[0-9a-f]+_[0-9a-f]+",)"
                                                     R"("to":"codex"\},"tool":"corvane_agent_answer_post","ts":\d+\})")))
        << audit[1];

    auto listed = json::parse(only_text(call("corvane_agent_message_list", {{"kind", "answer"}})));
    EXPECT_EQ(listed["count"], 1);
    EXPECT_EQ(listed["messages"][0]["body"], "8080");
    auto queried = json::parse(only_text(call("corvane_audit_log_query", {{"tool", "corvane_agent_question_ask"}, {"limit", 5}})));
    EXPECT_EQ(queried["count"], 1);
}

TEST_F(LocalTools, AnEmptyBodyIsRefusedWithoutAnyLine) {
    EXPECT_EQ(call("corvane_agent_message_post", {{"body", ""}}), error("error: body must not be empty"));
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / ".corvane" / "agent-messages.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / ".corvane" / "audit-log.jsonl"));
}

TEST_F(LocalTools, ChatpanelPostForwardsRoleAndContent) {
    auto posted = call("corvane_chatpanel_post", {{"role", " Note "}, {"content", "done"}});
    EXPECT_EQ(posted, text("{\n  \"queued\": true\n}"));
    ASSERT_EQ(app_.asked.size(), 1u);
    EXPECT_EQ(app_.asked[0], R"({"kind":"chat_panel_post","role":" Note ","content":"done"})");
    app_.running = false;
    EXPECT_TRUE(call("corvane_chatpanel_post", {{"role", "note"}, {"content", "x"}}).is_error);
}

TEST_F(LocalTools, KnowledgeToolsWaitForTheirModules) {
    for (const char* tool : {"check_duplicate", "get_current_status", "recordings_search"})
        EXPECT_EQ(call(tool, {{"query", "x"}, {"topic", "x"}}), not_available_result(tool)) << tool;
}

TEST_F(LocalTools, KnowledgeToolsShapeTheRowsOfTheirQuery) {
    std::vector<std::string> asked;
    KnowledgeQueries queries;
    queries.current_status = [&](const std::string& root, const std::string& topic, std::uint32_t limit) -> Result<std::vector<json>> {
        asked.push_back(fmt::format("{}|{}|{}", root, topic, limit));
        if (topic == "broken") return fail("open db x: locked");
        return std::vector<json>{json{{"verdict", "ok"}, {"canonical", true}}};
    };
    build(queries);
    auto answer = call("get_current_status", {{"topic", "chip rev"}});
    EXPECT_EQ(answer, text("{\n  \"count\": 1,\n  \"current\": [\n    {\n      \"canonical\": true,\n      \"verdict\": \"ok\"\n"
                           "    }\n  ],\n  \"topic\": \"chip rev\",\n  \"workspace\": " + json(workspace_.path().string()).dump() + "\n}"));
    EXPECT_EQ(asked.at(0), workspace_.path().string() + "|chip rev|10");
    EXPECT_EQ(call("get_current_status", {{"topic", "broken"}}), error("error: open db x: locked"));
    app_.running = false;
    EXPECT_EQ(call("get_current_status", {{"topic", "x"}, {"workspace_path", "   "}}),
              error("no workspace_path provided and no active workspace open"));
    // The others stay without a body.
    EXPECT_EQ(call("check_duplicate", {{"query", "x"}}), not_available_result("check_duplicate"));
}

TEST_F(LocalTools, ARecordingsQueryInstalledByItsModuleAnswersUnderMatches) {
    KnowledgeQuery rows = [](const std::string&, const std::string& text, std::uint32_t limit) -> Result<std::vector<json>> {
        return std::vector<json>(limit, json{{"label", text}});
    };
    EXPECT_FALSE(knowledge_tool_body("corvane_ping", rows));
    auto body = knowledge_tool_body("recordings_search", rows, app_.sender());
    ASSERT_TRUE(body);
    auto args = parse_args(*embedded_catalogue()->tool("recordings_search")->args, json{{"query", "standup"}, {"limit", 2}});
    ASSERT_TRUE(args);
    auto answer = json::parse(only_text((*body)(*args)));
    EXPECT_EQ(answer, (json{{"count", 2}, {"matches", json::array({json{{"label", "standup"}}, json{{"label", "standup"}}})},
                            {"query", "standup"}, {"workspace", workspace_.path().string()}}));
}

TEST(KnowledgeRoot, TakesOnlyTheUsersOwnWorkspaces) {
    TempHome home;
    TempDir recent("knowledge"), open("knowledge"), other("knowledge");
    std::filesystem::create_directories(home.path() / ".corvane");
    write_file(home.path() / ".corvane" / "recent.json",
               json::array({json{{"name", "r"}, {"path", recent.path().string()}}}).dump());
    WorkspaceApp app{open.path().string()};
    auto send = app.sender();
    const std::string canonical_recent = std::filesystem::canonical(recent.path()).string();

    EXPECT_EQ(knowledge_root("  " + recent.path().string() + "/ ", send).value_or("?"), canonical_recent);
    EXPECT_EQ(knowledge_root(open.path().string(), send).value_or("?"), std::filesystem::canonical(open.path()).string());
    EXPECT_EQ(knowledge_root(std::nullopt, send).value_or("?"), open.path().string());
    EXPECT_EQ(knowledge_root(" \t", send).value_or("?"), open.path().string());

    for (const std::string& refused : {other.path().string(), std::string("relative/path"),
                                       (recent.path() / "missing").string(), recent.path().string() + "/.."}) {
        auto root = knowledge_root(refused, send);
        EXPECT_FALSE(root) << refused;
    }
    // With the app closed a recent workspace still answers.
    app.running = false;
    EXPECT_EQ(knowledge_root(recent.path().string(), send).value_or("?"), canonical_recent);
    EXPECT_EQ(knowledge_root(std::nullopt, send).error(), "no workspace_path provided and no active workspace open");
}

}  // namespace
}  // namespace corvane::mcp
