#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// An app with two windows, the bridge state registered and its commands callable per window.
struct App {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    commands::CommandTable table;
    std::shared_ptr<BridgeState> state = std::make_shared<BridgeState>();

    App() {
        register_commands(table);
        states.manage(state);
        EXPECT_TRUE(shell.create_window({.label = "main", .focus = false}));
        EXPECT_TRUE(shell.create_window({.label = "main-2", .focus = false}));
        state->set_app(AppHandle{&shell, &states});
    }
    AppHandle handle() { return AppHandle{&shell, &states}; }

    Result<ordered_json> call(const std::string& window, const std::string& name, json args) {
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{window, handle()});
    }
    json ask(RequestKind kind, json fields = json::object()) {
        fields["kind"] = std::string(kind_name(kind));
        auto request = parse_bridge_request(fields.dump());
        EXPECT_TRUE(request) << request.error();
        return json::parse(to_json_line(dispatch(*request, *state)));
    }
    std::vector<shell::HeadlessShell::EmittedEvent> events(const std::string& name) const {
        std::vector<shell::HeadlessShell::EmittedEvent> out;
        for (auto& e : shell.event_log())
            if (e.name == name) out.push_back(e);
        return out;
    }
};

json ok(json data) { return json{{"ok", true}, {"data", std::move(data)}}; }
json err(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

TEST(BridgeTarget, FocusWinsOverTheLastPushAndClosedWindowsDropOut) {
    App app;
    EXPECT_EQ(resolve_target_label(*app.state), std::nullopt);
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_active_file", {{"path", "/a"}}));
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(app.call("main-2", "mcp_bridge_set_active_file", {{"path", "/b"}}));
    EXPECT_EQ(resolve_target_label(*app.state), "main-2") << "the one that pushed last";
    ASSERT_TRUE(app.shell.focus_window("main"));
    EXPECT_EQ(resolve_target_label(*app.state), "main") << "focus wins";

    // Pushes from a label with no window change nothing and touch nothing.
    ASSERT_TRUE(app.call("ghost", "mcp_bridge_set_active_file", {{"path", "/g"}}));
    EXPECT_EQ(app.state->active_file.get("ghost"), std::nullopt);
    EXPECT_EQ(app.state->touched.get("ghost"), std::nullopt);

    ASSERT_TRUE(app.shell.destroy_window("main"));
    app.state->forget_window("main");
    EXPECT_EQ(resolve_target_label(*app.state), "main-2");
}

TEST(BridgeSetters, StoreClearAndRejectAsTheFrontEndExpects) {
    App app;
    ASSERT_TRUE(app.shell.focus_window("main"));

    // Selection: text and HTML each follow their own argument.
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_selection", {{"text", "t"}, {"html", "<b>t</b>"}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_selection", {{"text", "t2"}, {"html", nullptr}}));
    EXPECT_EQ(app.ask(RequestKind::SelectionText), ok({{"text", "t2"}}));
    EXPECT_EQ(app.ask(RequestKind::SelectionHtml), ok({{"html", ""}}));

    // Scope: the default until set; a missing scope is refused and the flags stay.
    const json default_scope = {{"file", true}, {"workspace", true}, {"text", false},
                                {"html", false}, {"element", false}, {"region", false}};
    EXPECT_EQ(app.call("main", "mcp_bridge_get_scope", json::object())->dump(),
              R"({"file":true,"workspace":true,"text":false,"html":false,"element":false,"region":false})");
    auto missing = app.call("main", "mcp_bridge_set_scope", json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "command mcp_bridge_set_scope missing required key scope")
        << "the dispatcher's binding text";
    auto partial = app.call("main", "mcp_bridge_set_scope", {{"scope", {{"file", true}}}});
    ASSERT_FALSE(partial);
    EXPECT_NE(partial.error().find("missing field `workspace`"), std::string::npos) << partial.error();
    EXPECT_EQ(json::parse(app.call("main", "mcp_bridge_get_scope", json::object())->dump()), default_scope);

    // Elements: the record's own type error.
    auto bad_element = app.call("main", "mcp_bridge_set_selected_element", {{"element", 5}});
    ASSERT_FALSE(bad_element);
    EXPECT_NE(bad_element.error().find("expected struct ElementSnapshot"), std::string::npos) << bad_element.error();
    EXPECT_EQ(app.ask(RequestKind::SelectedElement), err("no element selected in Corvane Pro"));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_selected_element",
                         {{"element", {{"tag", "div"}, {"class", "c"}, {"id", nullptr}, {"junk", 1}}}}));
    EXPECT_EQ(app.ask(RequestKind::SelectedElement), ok({{"class", "c"}, {"tag", "div"}}));

    // Regions: stored in order, an empty array clears.
    json two = json::array({{{"id", "a"}, {"index", 1}, {"source", "Tab"}, {"base64", "AA"}},
                            {{"id", "b"}, {"index", 2}, {"source", "Tab"}, {"base64", "BB"}}});
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_regions_array", {{"regions", two}}));
    EXPECT_EQ(app.ask(RequestKind::RegionList), ok({{"count", 2}, {"regions", two}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_regions_array", {{"regions", json::array()}}));
    EXPECT_EQ(app.ask(RequestKind::RegionList), ok({{"count", 0}, {"regions", json::array()}}));

    // Sidebar: an empty list is stored, not removed.
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_sidebar_selection", {{"paths", json::array()}}));
    EXPECT_TRUE(app.state->sidebar_selection.get("main").has_value());
    EXPECT_EQ(app.ask(RequestKind::SidebarSelection), ok({{"paths", json::array()}}));

    // Panes: the empty pair until pushed, then the record with its four keys.
    EXPECT_EQ(app.ask(RequestKind::PanePair),
              ok({{"left", nullptr}, {"mode", ""}, {"panes", json::array()}, {"right", nullptr}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_pane_pair",
                         {{"pair", {{"mode", "dual"}, {"left", {{"kind", "pdf"}, {"active", true}, {"mounted_at", 5}}}}}}));
    EXPECT_EQ(app.ask(RequestKind::PanePair)["data"]["left"],
              json({{"active", true}, {"kind", "pdf"}, {"mounted_at", 5}, {"path", nullptr}}));

    // Live cues: per video path, not per window; null or empty removes.
    json cues = json::array({{{"start", 0.5}, {"end", 1.0}, {"text", "hi"}}});
    ASSERT_TRUE(app.call("ghost", "mcp_bridge_set_live_subtitles", {{"path", "/v.mp4"}, {"cues", cues}}));
    EXPECT_EQ(app.state->live_cues.get("/v.mp4")->size(), 1u);
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_live_subtitles", {{"path", "/v.mp4"}, {"cues", json::array()}}));
    EXPECT_FALSE(app.state->live_cues.get("/v.mp4"));
}

TEST(BridgeSetters, WorkspaceRootIsRememberedForTheNextStart) {
    TempHome home;
    App app;
    fs::create_directories(home / "ws");
    const std::string ws = (home / "ws").string();
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", ws}}));
    EXPECT_EQ(read_file(home / ".corvane" / "last-workspace"), ws);
    EXPECT_EQ(read_last_workspace(), ws);
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", nullptr}}));
    EXPECT_EQ(app.state->workspace_root.get("main"), std::nullopt);
    EXPECT_EQ(read_file(home / ".corvane" / "last-workspace"), ws) << "a null push keeps the file";
}

TEST(BridgeContext, SnapshotHonoursTheWindowsScope) {
    App app;
    ASSERT_TRUE(app.shell.focus_window("main"));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_selection", {{"text", "sel"}, {"html", "<i>sel</i>"}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_active_file", {{"path", "/w/a.md"}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", "/w"}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_selected_element", {{"element", {{"tag", "p"}}}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_region_png", {{"base64", "PNG"}}));
    json three = json::array();
    for (int i = 1; i <= 3; ++i) three.push_back({{"id", std::to_string(i)}, {"index", i}, {"source", "s"}, {"base64", "x"}});
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_regions_array", {{"regions", three}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_sidebar_selection", {{"paths", {"/w/b"}}}));

    json expected = {{"active_file", "/w/a.md"},
                     {"app_version", "1.1.0"},
                     {"region_available", false},
                     {"region_count", 0},
                     {"scope_active", {{"element", false}, {"file", true}, {"html", false}, {"region", false},
                                       {"text", false}, {"workspace", true}}},
                     {"selected_element", nullptr},
                     {"selection_html", nullptr},
                     {"selection_text", nullptr},
                     {"sidebar_selection", {"/w/b"}},
                     {"workspace_root", "/w"}};
    EXPECT_EQ(app.ask(RequestKind::Snapshot), ok(expected)) << "the default scope hides selections";

    ASSERT_TRUE(app.call("main", "mcp_bridge_set_scope",
                         {{"scope", {{"file", false}, {"workspace", false}, {"text", true}, {"html", true},
                                     {"element", true}, {"region", true}}}}));
    auto data = app.ask(RequestKind::Snapshot)["data"];
    EXPECT_EQ(data["active_file"], nullptr);
    EXPECT_EQ(data["workspace_root"], nullptr);
    EXPECT_EQ(data["selection_text"], "sel");
    EXPECT_EQ(data["selection_html"], "<i>sel</i>");
    EXPECT_EQ(data["selected_element"], json({{"tag", "p"}}));
    EXPECT_EQ(data["region_available"], true);
    EXPECT_EQ(data["region_count"], 3);

    // workspace_info is not subject to the scope.
    EXPECT_EQ(app.ask(RequestKind::WorkspaceInfo),
              ok({{"active_file", "/w/a.md"}, {"app_version", "1.1.0"}, {"launch_cwd", nullptr}, {"workspace_root", "/w"}}));
}

TEST(BridgeContext, ActiveFileIsReadWholeOrExplained) {
    corvane::testing::TempDir dir("corvane-bridge-active");
    App app;
    ASSERT_TRUE(app.shell.focus_window("main-2"));
    EXPECT_EQ(app.ask(RequestKind::ActiveFile), err("no active file (open a tab in Corvane Pro to surface it here)"));
    const std::string path = (dir / "a.md").string();
    write_file(path, "# title\nbody");
    ASSERT_TRUE(app.call("main-2", "mcp_bridge_set_active_file", {{"path", path}}));
    EXPECT_EQ(app.ask(RequestKind::ActiveFile), ok({{"contents", "# title\nbody"}, {"path", path}}));
    fs::remove(path);
    EXPECT_EQ(app.ask(RequestKind::ActiveFile), err("read " + path + ": No such file or directory"));
    ASSERT_TRUE(app.shell.focus_window("main"));
    EXPECT_EQ(app.ask(RequestKind::ActiveFile)["ok"], false) << "the focused window pushed nothing";
    EXPECT_EQ(app.ask(RequestKind::RegionPng),
              err("no region captured (use the Capture Region button in Corvane Pro's AI sidebar first)"));
}

TEST(BridgeContext, KindsOfUnbuiltFeaturesSaySoAndPluggedHandlersServe) {
    App app;
    EXPECT_EQ(app.ask(RequestKind::VideoSceneDetect, {{"file_path", "/v.mp4"}}),
              err("video_scene_detect: not available in this build"));
    set_kind_handler(RequestKind::Links, [](const BridgeRequest&, BridgeState&, const std::optional<std::string>& label) {
        return BridgeResponse::ok_with(label ? json(*label) : json(nullptr));
    });
    ASSERT_TRUE(app.shell.focus_window("main-2"));
    EXPECT_EQ(app.ask(RequestKind::Links, {{"path", "/a"}}), ok("main-2"));
    set_kind_handler(RequestKind::Links, nullptr);
}

TEST(BridgeForwarding, CmdGoesToTheTargetWindowOnly) {
    App app;
    EXPECT_EQ(app.ask(RequestKind::Cmd, {{"cmd_kind", "open_file"}}), err("no target window for cmd dispatch"));
    ASSERT_TRUE(app.shell.focus_window("main-2"));
    EXPECT_EQ(app.ask(RequestKind::Cmd, {{"cmd_kind", "open_file"}}), ok({{"kind", "open_file"}, {"queued", true}}));
    auto sent = app.events("corvane:cmd");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "main-2");
    EXPECT_EQ(sent[0].payload, json({{"args", nullptr}, {"kind", "open_file"}}));
}

TEST(BridgeForwarding, CmdRpcWaitsForTheFrontEndsAnswer) {
    App app;
    ASSERT_TRUE(app.shell.focus_window("main"));

    // An answer that arrives while the request waits.
    auto pending = std::async(std::launch::async, [&] {
        return app.ask(RequestKind::CmdRpc, {{"cmd_kind", "ask_user"}, {"request_id", "q-1"}, {"args", {{"q", "?"}}},
                                             {"timeout_ms", 5000}});
    });
    for (int i = 0; i < 200 && app.events("corvane:cmd-rpc").empty(); ++i) std::this_thread::sleep_for(5ms);
    auto sent = app.events("corvane:cmd-rpc");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "main");
    EXPECT_EQ(sent[0].payload, json({{"args", {{"q", "?"}}}, {"kind", "ask_user"}, {"request_id", "q-1"}}));
    ASSERT_TRUE(app.call("main", "set_rpc_response", {{"requestId", "q-1"}, {"value", {{"error", "x"}}}}));
    EXPECT_EQ(pending.get(), ok({{"error", "x"}})) << "any value is a success, passed on unchanged";

    // One stored before the request is taken at the first look.
    ASSERT_TRUE(app.call("main", "set_rpc_response", {{"requestId", "q-2"}, {"value", nullptr}}));
    EXPECT_EQ(app.ask(RequestKind::CmdRpc, {{"cmd_kind", "k"}, {"request_id", "q-2"}, {"timeout_ms", 0}}), ok(nullptr));

    // Nobody answers: "rpc timeout", and a late answer is dropped rather than kept forever.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(app.ask(RequestKind::CmdRpc, {{"cmd_kind", "k"}, {"request_id", "q-3"}, {"timeout_ms", 100}}),
              err("rpc timeout"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    ASSERT_TRUE(app.call("main", "set_rpc_response", {{"requestId", "q-3"}, {"value", 1}}));
    EXPECT_EQ(app.state->replies.size(), 0u);
}

TEST(BridgeForwarding, ChatPanelPostChecksRoleThenContent) {
    App app;
    struct Case {
        std::string role, content;
        json expected;
    };
    const std::string cap(16384, 'x');
    std::string over;
    for (int i = 0; i < 5462; ++i) over += "\xea\xb0\x80";  // 16386 bytes in 5462 characters
    const Case cases[] = {
        {" Note ", "  hi  ", ok({{"len", 2}, {"queued", true}, {"role", "note"}})},
        {"AI", "", err("role must be 'user', 'assistant', or 'note'")},
        {"user", " \n ", err("content cannot be empty")},
        {"assistant", " " + cap + " ", ok({{"len", 16384}, {"queued", true}, {"role", "assistant"}})},
        {"user", over, err("content exceeds 16KB cap — split into multiple posts")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app.ask(RequestKind::ChatPanelPost, {{"role", c.role}, {"content", c.content}}), c.expected) << c.role;
    auto posted = app.events("corvane:chatpanel-incoming");
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].target, "*");
    EXPECT_EQ(posted[0].payload["content"], "hi");
    EXPECT_EQ(posted[0].payload["origin"], "terminal-cli");
    EXPECT_GT(posted[0].payload["ts"].get<std::int64_t>(), 1'600'000'000'000);

    BridgeState no_app;
    auto request = parse_bridge_request(R"({"kind":"chat_panel_post","role":"user","content":"x"})");
    EXPECT_EQ(dispatch(*request, no_app).error, "frontend not ready to receive chatpanel events");
}

}  // namespace
}  // namespace corvane::bridge
