#include "features/mcp/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace corvane::mcp {
namespace {

// The tools the in-app chat may call, and nothing else.
const std::set<std::string> kInProcessTools = {
    "corvane_ping", "corvane_workspace_info", "corvane_workspace_tree", "corvane_workspace_memo",
    "corvane_workspace_tools", "corvane_active_file", "corvane_selection_text", "corvane_selection_html",
    "corvane_element_active", "corvane_region_current_png", "corvane_region_list", "corvane_sketch_current_png",
    "corvane_sketch_clear", "corvane_suggested_prompt", "corvane_video_info", "corvane_video_position",
    "corvane_pane_pair", "corvane_links", "corvane_hyperframes", "browser_screenshot", "browser_screenshot_full",
    "browser_read", "browser_current_url", "browser_list_tabs", "browser_record_stop", "browser_back",
    "browser_forward", "browser_reload", "browser_close", "corvane_cite", "corvane_link", "corvane_outline",
    "corvane_apply_edit", "corvane_sketch_save", "corvane_workspace_files", "corvane_video_seek",
    "corvane_video_bookmarks", "corvane_video_clip_range", "corvane_active_file_thumbnail", "browser_open",
    "browser_navigate", "browser_new_tab", "browser_switch_tab", "browser_close_tab", "browser_click",
    "browser_right_click", "browser_hover", "browser_drag", "browser_click_text", "browser_type", "browser_key",
    "browser_scroll", "browser_wait_for", "browser_extract", "browser_save_page", "browser_eval", "browser_dialog",
    "browser_record_start", "check_duplicate", "get_current_status", "recordings_search",
};

// Bodies that only record what they were given.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> calls;

    ToolBodies bodies(const Catalogue& catalogue) {
        ToolBodies out;
        for (const auto& spec : catalogue.tools()) {
            std::string name = spec.name;
            out.set(name, [this, name](const ToolArgs& args) {
                std::lock_guard lock(mutex);
                calls.emplace_back(name, args.type() ? args.to_json() : json(nullptr));
                return ToolResult::text(name + " ran");
            });
        }
        return out;
    }
};

class McpLocalDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& c = embedded_catalogue();
        ASSERT_TRUE(c) << c.error();
        catalogue_ = &*c;
        auto server = CorvaneMcpServer::create(*catalogue_, recorder_.bodies(*catalogue_), McpScope::Viewer);
        ASSERT_TRUE(server) << server.error();
        server_.emplace(std::move(*server));
    }

    ToolCallOutcome call(std::string_view name, json args) { return server_->dispatch_local(name, std::move(args)); }

    const Catalogue* catalogue_ = nullptr;
    Recorder recorder_;
    std::optional<CorvaneMcpServer> server_;
};

TEST_F(McpLocalDispatch, KnowsExactlyTheInProcessTools) {
    EXPECT_EQ(kInProcessTools.size(), 61u);
    for (const auto& spec : catalogue_->tools()) {
        // Whatever the arguments do to a known tool, only an unknown one gets this answer.
        auto outcome = call(spec.name, json::object());
        bool unknown = !outcome && outcome.error().message == "unknown tool: " + spec.name;
        EXPECT_EQ(!unknown, kInProcessTools.count(spec.name) == 1) << spec.name;
    }
}

TEST_F(McpLocalDispatch, UnknownNamesAreRefusedAsGiven) {
    for (std::string name : {"corvane_capture_viewport", "Corvane_ping", "corvane_ping ", "", "ping"}) {
        auto outcome = call(name, json::object());
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error(), (McpError{-32602, "unknown tool: " + name, std::nullopt})) << name;
    }
    EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(McpLocalDispatch, ArgumentsAreReadAsTheToolsType) {
    struct Case {
        std::string tool;
        json args;
        std::string error_prefix;  // empty: the body runs
        json seen;                 // what the body received (when it ran)
    };
    const Case cases[] = {
        {"corvane_ping", "any string at all", "", nullptr},
        {"corvane_ping", nullptr, "", nullptr},
        {"browser_new_tab", json::object(), "", nullptr},
        {"browser_new_tab", nullptr, "invalid args: invalid type: null, expected struct BrowserNewTabArgs", nullptr},
        {"browser_new_tab", "x", "invalid args: invalid type: string \"x\", expected struct BrowserNewTabArgs", nullptr},
        {"browser_click", json::array({10, 20}), "", json{{"x", 10.0}, {"y", 20.0}}},
        {"browser_click", json::array({10}), "invalid args: invalid length 1", nullptr},
        {"browser_click", json::array({10, 20, 30}), "invalid args: invalid length 3", nullptr},
        {"browser_click", json{{"x", 1}, {"y", 2}, {"extra", true}}, "", json{{"x", 1.0}, {"y", 2.0}}},
        {"corvane_apply_edit", json{{"path", "/a"}, {"find", "x"}}, "invalid args: missing field `replace`", nullptr},
        {"browser_switch_tab", json{{"tab_id", 3}}, "", json{{"tab_id", 3}}},
        {"browser_close_tab", json{{"tab_id", 3}}, "", json{{"tab_id", 3}}},
        // Outside the Viewer scope of this server, yet callable: the in-app path has no scope.
        {"corvane_apply_edit", json{{"path", "/a"}, {"find", "x"}, {"replace", "y"}}, "",
         json{{"path", "/a"}, {"find", "x"}, {"replace", "y"}}},
    };
    for (const auto& c : cases) {
        recorder_.calls.clear();
        auto outcome = call(c.tool, c.args);
        std::string label = c.tool + " " + c.args.dump();
        if (!c.error_prefix.empty()) {
            ASSERT_FALSE(outcome) << label;
            EXPECT_EQ(outcome.error().code, -32602) << label;
            EXPECT_TRUE(outcome.error().message.starts_with(c.error_prefix)) << label << ": " << outcome.error().message;
            EXPECT_FALSE(outcome.error().data) << label;
            EXPECT_TRUE(recorder_.calls.empty()) << label;  // nothing ran, nothing reached the app
            continue;
        }
        ASSERT_TRUE(outcome) << label << ": " << outcome.error().message;
        EXPECT_EQ(*outcome, ToolResult::text(c.tool + " ran")) << label;
        ASSERT_EQ(recorder_.calls.size(), 1u) << label;
        if (!c.seen.is_null()) {
            EXPECT_EQ(recorder_.calls[0].second, c.seen) << label;
        }
    }
}

TEST(McpLocalDispatchBodies, AToolWithoutABodySaysSo) {
    const auto& c = embedded_catalogue();
    ASSERT_TRUE(c) << c.error();
    auto server = CorvaneMcpServer::create(*c, ToolBodies{}, McpScope::Full);
    ASSERT_TRUE(server) << server.error();
    auto outcome = server->dispatch_local("recordings_search", json{{"query", "q"}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, ToolResult::error_text("recordings_search: not available in this build"));
}

}  // namespace
}  // namespace corvane::mcp
