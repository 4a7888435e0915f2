#include "features/mcp/scope.h"

#include "features/mcp/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace corvane::mcp {
namespace {

TEST(McpScope, ParsesTheScopeWordsPeopleType) {
    struct Case {
        std::string text;
        std::optional<McpScope> expected;
    };
    const Case cases[] = {
        {"full", McpScope::Full},
        {" VIEWER ", McpScope::Viewer},
        {"Read-Only", McpScope::ReadOnly},
        {"readonly", McpScope::ReadOnly},
        {"\t read-only\n", McpScope::ReadOnly},
        {"\u00A0viewer\u2003", McpScope::Viewer},  // Unicode blanks are trimmed too
        {"FULL", McpScope::Full},
        // Anything else is not a scope: a typo must not quietly become full access.
        {"read_only", std::nullopt},
        {"ro", std::nullopt},
        {"view", std::nullopt},
        {"", std::nullopt},
        {"admin", std::nullopt},
        {"vie wer", std::nullopt},
        {"\uFF36IEWER", std::nullopt},  // only ASCII letters lose their case
        {"--mcp-server", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(McpScope::parse(c.text), c.expected) << '"' << c.text << '"';
}

TEST(McpScope, ProcessScopeComesFromTheFirstScopeFlagWithAValue) {
    struct Case {
        std::vector<std::string> args;
        McpScope expected;
        bool warns;
    };
    const Case cases[] = {
        {{"corvane", "--mcp-server"}, McpScope::Full, false},
        {{"corvane", "--mcp-server", "--mcp-scope"}, McpScope::Full, false},  // no value: the default
        {{"corvane", "--mcp-scope", " VIEWER ", "--mcp-server"}, McpScope::Viewer, false},
        {{"corvane", "--mcp-server", "--mcp-scope", "viewer", "--mcp-scope", "read-only"}, McpScope::Viewer, false},
        {{"corvane", "--mcp-scope=viewer", "--mcp-server"}, McpScope::Full, false},  // not the option
        {{"corvane", "--mcp-server", "--mcp-scope", "ro"}, McpScope::Viewer, true},
        {{"corvane", "--mcp-server", "--mcp-scope", ""}, McpScope::Viewer, true},
        {{"corvane", "--mcp-scope", "--mcp-server"}, McpScope::Viewer, true},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        McpScope got = mcp_scope(c.args);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.args);
        EXPECT_EQ(!err.empty(), c.warns) << ::testing::PrintToString(c.args) << err;
    }
}

TEST(McpScope, UnknownWordWarningNamesTheWordAndTheScopeServed) {
    ::testing::internal::CaptureStderr();
    std::vector<std::string> args{"corvane", "--mcp-server", "--mcp-scope", "read_only"};
    (void)mcp_scope(args);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "corvane-mcp: unknown --mcp-scope value \"read_only\"; serving the viewer scope (use full, read-only or "
              "viewer)\n");
}

TEST(McpScope, JsonFormAcceptsExactNamesOnly) {
    struct Case {
        std::optional<json> value;  // nullopt: the member is absent
        std::optional<McpScope> expected;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {json(nullptr), std::nullopt, ""},
        {json("full"), McpScope::Full, ""},
        {json("read-only"), McpScope::ReadOnly, ""},
        {json("viewer"), McpScope::Viewer, ""},
        {json{{"viewer", nullptr}}, McpScope::Viewer, ""},
        {json("readonly"), std::nullopt, "unknown variant `readonly`, expected one of `full`, `read-only`, `viewer`"},
        {json("Full"), std::nullopt, "unknown variant `Full`, expected one of `full`, `read-only`, `viewer`"},
        {json(3), std::nullopt, "invalid type: integer `3`, expected string or map"},
        {json(true), std::nullopt, "invalid type: boolean `true`, expected string or map"},
        {json::array(), std::nullopt, "invalid type: sequence, expected string or map"},
        {json{{"viewer", 1}}, std::nullopt, "invalid type: integer `1`, expected unit"},
        {json{{"nobody", nullptr}}, std::nullopt,
         "unknown variant `nobody`, expected one of `full`, `read-only`, `viewer`"},
    };
    for (const auto& c : cases) {
        auto got = McpScope::from_json(c.value ? &*c.value : nullptr);
        std::string label = c.value ? c.value->dump() : "(absent)";
        if (c.error.empty()) {
            ASSERT_TRUE(got) << label << ": " << got.error();
            EXPECT_EQ(*got, c.expected) << label;
        } else {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error(), c.error) << label;
        }
    }
}

TEST(McpScope, JsonNamesRoundTrip) {
    for (McpScope scope : {McpScope::Full, McpScope::ReadOnly, McpScope::Viewer}) {
        json name(std::string(scope.json_name()));
        auto back = McpScope::from_json(&name);
        ASSERT_TRUE(back && *back) << name;
        EXPECT_EQ(**back, scope);
    }
}

TEST(McpScope, EveryToolTheScopesNameExistsInTheCatalogue) {
    const auto& catalogue = embedded_catalogue();
    ASSERT_TRUE(catalogue) << catalogue.error();
    for (auto name : READ_ONLY_BLOCKED_TOOLS) EXPECT_NE(catalogue->tool(name), nullptr) << name;
    for (auto name : VIEWER_ALLOWED_TOOLS) EXPECT_NE(catalogue->tool(name), nullptr) << name;
    EXPECT_EQ(std::set<std::string_view>(READ_ONLY_BLOCKED_TOOLS.begin(), READ_ONLY_BLOCKED_TOOLS.end()).size(),
              READ_ONLY_BLOCKED_TOOLS.size());
}

TEST(McpScope, ReadOnlyKeepsReadersAndDropsEveryWriter) {
    struct Case {
        std::string_view tool;
        bool read_only, viewer;
    };
    const Case cases[] = {
        {"corvane_links", true, true},
        {"corvane_link", false, false},
        {"corvane_open_file", true, true},
        {"corvane_capture_viewport", true, true},
        {"browser_screenshot", true, false},
        {"corvane_region_current_png", true, false},
        {"corvane_apply_edit", false, false},
        {"corvane_notebook_text_set", true, false},  // stays: the read-only list is a fixed table
        {"browser_save_page", true, false},
        {"browser_record_start", true, false},
        {"browser_click", true, false},
        {"get_current_status", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(scope_allows(McpScope::Full, c.tool)) << c.tool;
        EXPECT_EQ(scope_allows(McpScope::ReadOnly, c.tool), c.read_only) << c.tool;
        EXPECT_EQ(scope_allows(McpScope::Viewer, c.tool), c.viewer) << c.tool;
    }
    EXPECT_FALSE(scope_allows(McpScope::Viewer, "Corvane_ping"));  // byte for byte
}

}  // namespace
}  // namespace corvane::mcp
