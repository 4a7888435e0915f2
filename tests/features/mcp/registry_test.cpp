#include "features/mcp/registry.h"

#include "features/mcp/schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::mcp {
namespace {

const Catalogue& registry_catalogue() {
    const auto& catalogue = embedded_catalogue();
    if (!catalogue) throw std::runtime_error(catalogue.error());
    return *catalogue;
}

// A rate limiter whose clock stands still unless the test moves it.
struct FrozenLimiter {
    std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
    RateLimiter limiter{[this] { return now; }};
};

Registry registry_with(const ToolBodies& bodies, RateLimiter& limiter) {
    auto registry = build_registry(registry_catalogue(), bodies, limiter);
    if (!registry) throw std::runtime_error(registry.error());
    return std::move(*registry);
}

// The answer as the agent would read it: the result's JSON, or "error {code}: {message}".
std::string answer_text(const ToolCallOutcome& outcome) {
    if (!outcome) return fmt::format("error {}: {}", outcome.error().code, outcome.error().message);
    return to_json(*outcome).dump();
}

std::string text_result(std::string_view text, bool is_error) {
    return to_json(is_error ? ToolResult::error_text(std::string(text)) : ToolResult::text(std::string(text)))
            .dump();
}

TEST(McpRegistryList, HoldsEveryToolSortedByNameWithExactlyThreeMembers) {
    auto registry = build_registry();
    ASSERT_TRUE(registry) << registry.error();
    EXPECT_EQ(registry->size(), 146u);
    ordered_json tools = registry->list_json();
    ASSERT_EQ(tools.size(), 146u);
    EXPECT_EQ(tools.front()["name"], "browser_back");
    EXPECT_EQ(tools.back()["name"], "recordings_search");
    for (std::size_t i = 0; i < tools.size(); ++i) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : tools[i].items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
        if (i > 0) {
            EXPECT_LT(tools[i - 1]["name"].get<std::string>(), tools[i]["name"].get<std::string>());
        }
    }
    const ToolEntry* ping = registry->find("corvane_ping");
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(descriptor(*ping).dump(),
              R"({"name":"corvane_ping","description":"Returns 'pong'. Mirror of the corvane://ping resource, )"
              R"(provided as a tool for CLIs that don't auto-invoke resources/read.","inputSchema":)"
              R"({"properties":{},"type":"object"}})");
}

TEST(McpRegistryList, SchemasAreSharedNotRegeneratedPerRegistry) {
    auto first = build_registry();
    auto second = build_registry();
    ASSERT_TRUE(first && second);
    auto schema_of = [](const Registry& r, std::string_view name) { return r.find(name)->input_schema.get(); };
    EXPECT_EQ(schema_of(*first, "corvane_voice_get_bytes"), schema_of(*first, "corvane_voice_transcript_get"));
    EXPECT_EQ(schema_of(*first, "corvane_voice_get_bytes"), schema_of(*first, "corvane_voice_delete"));
    EXPECT_EQ(schema_of(*first, "browser_switch_tab"), schema_of(*first, "browser_close_tab"));
    EXPECT_EQ(schema_of(*first, "corvane_ping"), empty_object_schema().get());
    EXPECT_EQ(schema_of(*first, "corvane_print_active"), schema_of(*first, "corvane_present_mode_toggle"));
    EXPECT_NE(schema_of(*first, "corvane_voice_get_bytes"), schema_of(*first, "corvane_voice_list"));
    for (const ToolEntry* entry : first->list()) {
        EXPECT_EQ(schema_of(*second, entry->name()), entry->input_schema.get()) << entry->name();
        // The descriptions are the catalogue's own texts, referred to rather than copied.
        EXPECT_EQ(&second->find(entry->name())->spec->description, &entry->spec->description);
    }
}

TEST(McpRegistryCall, UnknownNamesAndTaskCallsAreProtocolErrors) {
    FrozenLimiter clock;
    Registry registry = registry_with({}, clock.limiter);
    struct Case {
        std::string_view name;
        bool task;
        std::string_view expected;
    };
    const Case cases[] = {
            {"corvane_nope", false, "error -32602: tool not found"},
            {"Corvane_Ping", false, "error -32602: tool not found"},
            {"", false, "error -32602: tool not found"},
            {"corvane_nope", true, "error -32602: tool not found"},
            {"corvane_ping", true, "error -32602: Tool does not support task-based invocation"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer_text(registry.call(c.name, std::nullopt, c.task)), c.expected) << c.name;
}

TEST(McpRegistryCall, ArgumentsThatFailToDecodeComeBackAsAnErrorResult) {
    FrozenLimiter clock;
    int ran = 0;
    ToolBodies bodies;
    bodies.set("corvane_confirm", [&](const ToolArgs&) {
        ++ran;
        return ToolResult::text("answered");
    });
    Registry registry = registry_with(bodies, clock.limiter);
    struct Case {
        std::string_view tool;
        std::optional<std::string_view> arguments;
        std::string_view text;
    };
    const Case cases[] = {
            {"corvane_confirm", std::nullopt, "failed to deserialize parameters: missing field `prompt`"},
            {"corvane_confirm", R"({"prompt":5})",
             "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
            {"corvane_confirm", R"({"prompt":"p","timeout_ms":-1})",
             "failed to deserialize parameters: invalid value: integer `-1`, expected u64"},
            {"corvane_workspace_files", R"({"kinds":null})",
             "failed to deserialize parameters: invalid type: null, expected a sequence"},
            {"browser_switch_tab", R"({"tab_id":4294967296})",
             "failed to deserialize parameters: invalid value: integer `4294967296`, expected u32"},
    };
    for (const Case& c : cases) {
        std::optional<json> arguments;
        if (c.arguments) arguments = json::parse(*c.arguments);
        EXPECT_EQ(answer_text(registry.call(c.tool, arguments)), text_result(c.text, true)) << c.tool;
    }
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(answer_text(registry.call("corvane_confirm", json{{"prompt", "p"}})), text_result("answered", false));
    EXPECT_EQ(ran, 1);
}

TEST(McpRegistryCall, ToolsWithoutABodyAnswerThatTheyAreNotAvailable) {
    FrozenLimiter clock;
    Registry registry = registry_with({}, clock.limiter);
    EXPECT_EQ(answer_text(registry.call("recordings_search", json{{"query", "q"}})),
              text_result("recordings_search: not available in this build", true));
}

TEST(McpRegistryCall, BodiesGetTheDecodedArgumentsAndToolsWithoutArgumentsIgnoreThem) {
    FrozenLimiter clock;
    ToolBodies bodies;
    bodies.set("corvane_zoom", [](const ToolArgs& args) {
        return ToolResult::text(fmt::format("zoom {}", *args.number("level")));
    });
    std::vector<std::string> seen_by_ping;
    bodies.set("corvane_ping", [&](const ToolArgs& args) {
        seen_by_ping.push_back(args.to_json().dump());
        return ToolResult::text("pong");
    });
    Registry registry = registry_with(bodies, clock.limiter);
    EXPECT_EQ(answer_text(registry.call("corvane_zoom", json{{"level", 2}, {"extra", true}})),
              text_result("zoom 2", false));
    for (const std::optional<json>& arguments :
         {std::optional<json>(), std::optional<json>(json::object()), std::optional<json>(json{{"junk", 1}}),
          std::optional<json>(json::array({1, 2})), std::optional<json>(json("text"))})
        EXPECT_EQ(answer_text(registry.call("corvane_ping", arguments)), text_result("pong", false));
    EXPECT_EQ(seen_by_ping, std::vector<std::string>(5, "{}"));
}

TEST(McpRegistryCall, RateLimitedToolsRefuseTheNinthCallWithoutRunningTheBody) {
    FrozenLimiter clock;
    int ran = 0;
    ToolBodies bodies;
    auto counting = [&](const ToolArgs&) {
        ++ran;
        return ToolResult::text("captured");
    };
    bodies.set("corvane_capture_viewport", counting);
    bodies.set("corvane_agent_message_list", counting);
    Registry registry = registry_with(bodies, clock.limiter);

    // Calls that fail to decode take no token.
    for (int i = 0; i < 20; ++i) registry.call("corvane_capture_viewport", json{{"pane", 5}});
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(answer_text(registry.call("corvane_capture_viewport", std::nullopt)), text_result("captured", false));
    EXPECT_EQ(answer_text(registry.call("corvane_capture_viewport", std::nullopt)),
              text_result("rate-limited: corvane_capture_viewport burst exhausted. Retry after ~125 ms.", false));
    EXPECT_EQ(ran, 8);

    // A tool the limiter does not guard is never refused.
    for (int i = 0; i < 20; ++i) registry.call("corvane_agent_message_list", std::nullopt);
    EXPECT_EQ(ran, 28);
}

TEST(McpRegistryCall, ABodyThatThrowsStillAnswers) {
    FrozenLimiter clock;
    ToolBodies bodies;
    bodies.set("corvane_links", [](const ToolArgs&) -> ToolResult { throw std::runtime_error("boom"); });
    Registry registry = registry_with(bodies, clock.limiter);
    EXPECT_EQ(answer_text(registry.call("corvane_links", std::nullopt)), text_result("corvane_links: boom", true));
}

TEST(McpRegistryEdit, InsertReplacesRemoveDrops) {
    FrozenLimiter clock;
    Registry registry = registry_with({}, clock.limiter);
    const ToolEntry* ping = registry.find("corvane_ping");
    ASSERT_NE(ping, nullptr);
    ToolEntry replacement{ping->spec, ping->input_schema,
                          [](const std::optional<json>&) -> ToolCallOutcome { return ToolResult::text("later"); }};
    registry.insert(replacement);
    EXPECT_EQ(registry.size(), 146u);
    EXPECT_EQ(answer_text(registry.call("corvane_ping", std::nullopt)), text_result("later", false));

    EXPECT_TRUE(registry.remove("corvane_apply_edit"));
    EXPECT_FALSE(registry.remove("corvane_apply_edit"));
    EXPECT_EQ(registry.size(), 145u);
    EXPECT_EQ(registry.find("corvane_apply_edit"), nullptr);
    EXPECT_EQ(answer_text(registry.call("corvane_apply_edit", json{{"path", "a"}, {"find", "b"}, {"replace", "c"}})),
              "error -32602: tool not found");
    for (const auto& tool : registry.list_json()) EXPECT_NE(tool["name"], "corvane_apply_edit");
}

TEST(McpRegistryBuild, ABodyForAToolThatDoesNotExistIsRefused) {
    FrozenLimiter clock;
    ToolBodies bodies;
    bodies.set("corvane_pong", [](const ToolArgs&) { return ToolResult::text("?"); });
    auto registry = build_registry(registry_catalogue(), bodies, clock.limiter);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error(), "a body was given for `corvane_pong`, which is not a tool");
}

TEST(McpRegistryBuild, InstalledBodiesReachRegistriesBuiltAfterwards) {
    install_tool_body("corvane_sketch_redo", [](const ToolArgs&) { return ToolResult::text("redone"); });
    auto registry = build_registry();
    ASSERT_TRUE(registry) << registry.error();
    EXPECT_EQ(answer_text(registry->call("corvane_sketch_redo", std::nullopt)), text_result("redone", false));
    EXPECT_NE(installed_tool_bodies().find("corvane_sketch_redo"), nullptr);
}

}  // namespace
}  // namespace corvane::mcp
