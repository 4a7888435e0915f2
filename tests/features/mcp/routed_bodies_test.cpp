/*
 * Checks which request each forwarded MCP tool sends to the app and how the app's answer becomes a
 * tool result. The fixture builds the real registry over a send function that records every
 * request line and then asks `answer` for the outcome, so a test sets `answer`, calls a tool by
 * name, and compares the recorded line or the returned ToolResult. Most tests walk a table of
 * cases and clear `lines` before each one, because the record otherwise grows through the whole
 * test. A derived fixture adds a temporary workspace on disk for the file creation tests, and the
 * last test runs through the embedded catalogue to cover each forwarded tool.
 */
#include "features/mcp/forwarded_bodies.h"

#include "tests/features/mcp/fake_app.h"

#include "features/mcp/forwarded_parts.h"
#include "features/mcp/tool_result_forms.h"
#include "features/mcp/workspace_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::mcp {
// Named: the tests of this folder are compiled together.
namespace routed_bodies_test {

namespace fs = std::filesystem;
using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::ClientError;
using bridge::ClientErrorKind;
using fakes::kNotReachable;

// 1x1 PNG, as the front-end sends it.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The call failed before there was any response. The three helpers below all give a response, so
// the tool bodies must tell "no app" apart from "the app said no".
ClientOutcome unreachable() { return tl::unexpected(ClientError{ClientErrorKind::NotReachable, ""}); }
ClientOutcome answered(json data) { return BridgeResponse::ok_with(std::move(data)); }
ClientOutcome refused(std::string text) { return BridgeResponse::err(std::move(text)); }
// Success with both optionals empty, which differs from answered(nullptr), where JSON null is
// passed as data. A one-way command turns this into "ok", while the request forms print "null".
ClientOutcome ok_without_data() { return BridgeResponse{true, std::nullopt, std::nullopt}; }

// The picture comes first and the text second. Results are compared with their content in order,
// so swapping these two would fail the capture and screenshot cases.
ToolResult image_and_text(std::string base64, std::string text) {
    ToolResult result;
    result.content.push_back(ContentItem::png_image(std::move(base64)));
    result.content.push_back(ContentItem::text_item(std::move(text)));
    return result;
}

ToolResult image_only(std::string base64) {
    ToolResult result;
    result.content.push_back(ContentItem::png_image(std::move(base64)));
    return result;
}

// The app and its front-end, played by the test: every request line is kept, and each request
// gets the answer `answer` gives for it.
class ForwardedBodies : public ::testing::Test {
protected:
    // Setup failures are thrown because gtest's fatal assertions cannot be used in a constructor.
    // A throw here fails the test before its body runs with an unusable registry.
    ForwardedBodies() {
        const auto& catalogue = embedded_catalogue();
        if (!catalogue) throw std::runtime_error(catalogue.error());
        // Captures the fixture and looks up `answer` at each call, so a test can replace `answer`
        // after the registry has been built. The line is stored before the answer is made, so a
        // request that ends in an unreachable outcome is still counted.
        BridgeSend send = [this](const BridgeRequest& request) {
            lines.push_back(bridge::to_json_line(request));
            return answer(request);
        };
        auto built = build_registry(*catalogue, forwarded_tool_bodies(send), limiter);
        if (!built) throw std::runtime_error(built.error());
        registry = std::move(*built);
    }

    // Separates two kinds of failure. An error from the registry itself is thrown and fails the
    // test, while a tool's own failure comes back as a ToolResult that the test can compare. An
    // expected error_text therefore proves that the tool produced it.
    ToolResult call(std::string_view tool, const json& arguments = json::object()) {
        auto outcome = registry.call(tool, arguments);
        if (!outcome) throw std::runtime_error(outcome.error().message);
        return *outcome;
    }

    // The last request as JSON, with its request id checked against `id_prefix` and removed.
    json last_request(std::string_view id_prefix = {}) {
        if (lines.empty()) throw std::runtime_error("nothing was sent");
        json request = json::parse(lines.back());
        if (request.contains("request_id")) {
            std::string id = request["request_id"].get<std::string>();
            // The dash is part of the check: for the prefix "confirm" the id must start with
            // "confirm-", so an id starting with "confirmed" would not pass.
            EXPECT_TRUE(id.starts_with(std::string(id_prefix) + "-")) << id;
            request.erase("request_id");
        }
        return request;
    }

    // The default is a successful answer holding JSON null, which is enough for tests that look
    // only at what was sent. Tests that look at the result install their own function.
    std::function<ClientOutcome(const BridgeRequest&)> answer = [](const BridgeRequest&) {
        return answered(nullptr);
    };
    std::vector<std::string> lines;
    // Never in the way: these tests are about what is sent, not how often.
    RateLimiter limiter{&std::chrono::steady_clock::now, 1e9, 1e9};
    // Declared after the limiter, so it is destroyed first. Its tool bodies reach back into this
    // fixture through the send function and must not be called once the fixture is gone.
    Registry registry;
};

// Compares the raw line, so key order and number spelling count as well as content. Within `args`
// the keys are in alphabetical order, whatever order the agent used.
TEST_F(ForwardedBodies, CommandsSendTheWholeArgumentRecordWithAbsentFieldsAsNull) {
    struct Case {
        std::string_view tool;
        std::string_view arguments;
        std::string_view line;
    };
    // Absent optional fields are sent as null, and unknown ones such as "extra" or "ignored" are
    // dropped. The exception is "all" of the replace command, where both absent and null become
    // false. A width of 3.3 passes through a float, whose nearest value is sent as
    // 3.299999952316284; integers inside the free-form "coords" stay integers.
    const Case cases[] = {
        {"corvane_zoom", R"({"level":1.5})", R"({"kind":"cmd","cmd_kind":"zoom","args":{"level":1.5}})"},
        {"corvane_close_tab", "{}", R"({"kind":"cmd","cmd_kind":"close_tab","args":{"id":null}})"},
        {"corvane_print_active", "{}", R"({"kind":"cmd","cmd_kind":"print_active","args":{}})"},
        {"corvane_show_toast", R"({"message":"hi","extra":1})",
         R"({"kind":"cmd","cmd_kind":"show_toast","args":{"duration_ms":null,"kind":null,"message":"hi"}})"},
        {"corvane_jump_to_line", R"({"file":"a.md","line":0})",
         R"({"kind":"cmd","cmd_kind":"jump_to_line","args":{"file":"a.md","line":0}})"},
        // Only the first match, unless the agent asks for all of them.
        {"corvane_replace_in_active", R"({"find":"a","replace":"b"})",
         R"({"kind":"cmd","cmd_kind":"replace_in_active","args":{"all":false,"find":"a","replace":"b"}})"},
        {"corvane_replace_in_active", R"({"find":"a","replace":"b","all":null})",
         R"({"kind":"cmd","cmd_kind":"replace_in_active","args":{"all":false,"find":"a","replace":"b"}})"},
        {"corvane_replace_in_active", R"({"find":"a","replace":"b","all":true})",
         R"({"kind":"cmd","cmd_kind":"replace_in_active","args":{"all":true,"find":"a","replace":"b"}})"},
        // Single-precision fields carry the value the tool decoded.
        {"corvane_sketch_set_stroke", R"({"width":3.3})",
         R"({"kind":"cmd","cmd_kind":"sketch_set_stroke","args":{"width":3.299999952316284}})"},
        {"corvane_sketch_add_shape", R"({"kind":"circle","coords":{"cx":100,"r":20},"opacity":0.1})",
         R"({"kind":"cmd","cmd_kind":"sketch_add_shape","args":{"color":null,"coords":{"cx":100,"r":20},)"
         R"("fill":null,"kind":"circle","opacity":0.10000000149011612,"stroke_width":null,"text":null}})"},
        {"corvane_sketch_undo", R"({"ignored":true})", R"({"kind":"cmd","cmd_kind":"sketch_undo","args":{}})"},
    };
    // The keys are given here as queued, then kind, but the expected text has kind first, because
    // the JSON object sorts its keys when it is printed.
    answer = [](const BridgeRequest&) { return answered({{"queued", true}, {"kind", "x"}}); };
    for (const Case& c : cases) {
        lines.clear();
        EXPECT_EQ(call(c.tool, json::parse(c.arguments)), ToolResult::text(R"({"kind":"x","queued":true})")) << c.tool;
        // A fatal check, since the next line reads lines[0]. It also proves that one tool call
        // sends exactly one request. When it fails, the remaining cases are not run.
        ASSERT_EQ(lines.size(), 1u) << c.tool;
        EXPECT_EQ(lines[0], c.line) << c.tool;
    }
}

// These requests expect a reply, so besides their arguments they carry a wait in milliseconds and
// a request id. The table pins all three for each tool, including the defaults filled in when the
// agent leaves a field out.
TEST_F(ForwardedBodies, FrontEndRequestsCarryTheirDefaultsWaitsAndIdPrefixes) {
    struct Case {
        std::string_view tool;
        std::string_view arguments;
        // Not derivable from the tool name by one rule: the captures and the layout map use the
        // full name, while the others drop "corvane_".
        std::string_view id_prefix;
        // The wait on the request itself, which is separate from a "timeout_ms" inside the
        // arguments. With none given, confirm waits 30000 while its argument is sent as null; with
        // 0 given, both are 0.
        std::uint64_t timeout_ms;
        std::string_view args_sent;
    };
    // The largest 64-bit value, 18446744073709551615, shows the cap: the request waits 600000, but
    // the argument goes out unchanged. A limit of 900 is also passed on as given. For
    // view_state_restore the "snapshot" wrapper is removed, so both ways of calling it send the
    // same shape.
    const Case cases[] = {
        {"corvane_capture_viewport", "{}", "corvane_capture_viewport", 15000, R"({"full_page":false,"pane":"active"})"},
        {"corvane_capture_selector", R"({"selector":"h1","nth":2})", "corvane_capture_selector", 15000,
         R"({"nth":2,"padding":0,"pane":"active","selector":"h1"})"},
        {"corvane_capture_text_match", R"({"text":"t","pane":"left"})", "corvane_capture_text_match", 15000,
         R"({"match_mode":"contains","nth":0,"padding":0,"pane":"left","text":"t"})"},
        {"corvane_capture_pdf_region", R"({"file_path":"a.pdf","page":2})", "corvane_capture_pdf_region", 20000,
         R"({"file_path":"a.pdf","page":2,"rect":null,"scale":null})"},
        {"corvane_capture_rect", R"({"x":-20,"y":5,"w":0,"h":10})", "corvane_capture_rect", 15000,
         R"({"coordinate_space":"viewport","h":10,"pane":"active","w":0,"x":-20,"y":5})"},
        {"corvane_visual_overlap_check", "{}", "visual_overlap_check", 10000,
         R"({"limit":100,"pane":"active","selector":null})"},
        {"corvane_visual_overlap_check", R"({"limit":900})", "visual_overlap_check", 10000,
         R"({"limit":900,"pane":"active","selector":null})"},
        {"corvane_layout_map", "{}", "corvane_layout_map", 10000, R"({"limit":200,"pane":"active"})"},
        {"corvane_select_text_range", R"({"text":"x"})", "select_text_range", 8000,
         R"({"match_mode":"contains","nth":0,"pane":"active","text":"x"})"},
        {"corvane_pdf_comment_add", R"({"page":1,"rect":[1,2.5],"note":"n"})", "pdf_comment_add", 8000,
         R"({"color":null,"note":"n","page":1,"rect":[1.0,2.5]})"},
        {"corvane_view_state_snapshot", "{}", "view_state_snapshot", 5000, "{}"},
        {"corvane_view_state_restore", R"({"snapshot":{"tabs":[],"view_mode":"dual"}})", "view_state_restore", 15000,
         R"({"tabs":[],"view_mode":"dual"})"},
        // The description offers the snapshot's members at the top level too.
        {"corvane_view_state_restore", R"({"tabs":[{"file_path":"/a"}],"view_mode":"split"})", "view_state_restore",
         15000, R"({"tabs":[{"file_path":"/a"}],"view_mode":"split"})"},
        {"corvane_terminal_buffer_get", "{}", "terminal_buffer_get", 5000, R"({"session_id":null,"tail_lines":null})"},
        {"corvane_search_workspace", R"({"query":"q"})", "search_workspace", 10000, R"({"max_results":null,"query":"q"})"},
        {"corvane_confirm", R"({"prompt":"p"})", "confirm", 30000, R"({"prompt":"p","timeout_ms":null})"},
        {"corvane_confirm", R"({"prompt":"p","timeout_ms":0})", "confirm", 0, R"({"prompt":"p","timeout_ms":0})"},
        {"corvane_request_user_input", R"({"prompt":"p"})", "request_user_input", 60000,
         R"({"default_value":null,"prompt":"p","timeout_ms":null})"},
        // No agent holds the app's thread for longer than ten minutes.
        {"corvane_wait_for_user_action", R"({"types":["tab_swap"],"timeout_ms":18446744073709551615})",
         "wait_for_user_action", 600000, R"({"timeout_ms":18446744073709551615,"types":["tab_swap"]})"},
        {"corvane_paint_dimensions", "{}", "paint_dimensions", 3000, "{}"},
    };
    for (const Case& c : cases) {
        lines.clear();
        call(c.tool, json::parse(c.arguments));
        ASSERT_EQ(lines.size(), 1u) << c.tool;
        json request = last_request(c.id_prefix);
        EXPECT_EQ(request["kind"], "cmd_rpc") << c.tool;
        // Cuts the 8 characters of "corvane_", so corvane_layout_map must be sent as layout_map. A
        // name without that prefix would be kept whole.
        EXPECT_EQ(request["cmd_kind"], std::string(c.tool).substr(c.tool.starts_with("corvane_") ? 8 : 0)) << c.tool;
        EXPECT_EQ(request["timeout_ms"], c.timeout_ms) << c.tool;
        // The line was parsed and is printed again here, so this checks names and values but not
        // the order in which the keys were sent. Number types survive the trip: the rect [1,2.5]
        // must appear as [1.0,2.5].
        EXPECT_EQ(request["args"].dump(), c.args_sent) << c.tool;
    }
}

// The same outcome is worded differently by each family of tools, and agents see that wording. A
// timeout is "error: rpc timeout" from confirm but "select_element bridge error: rpc timeout" from
// a forwarded request, so a change to one family must not leak into another.
TEST_F(ForwardedBodies, EachRequestFormShapesTheAnswerInItsOwnWords) {
    struct Case {
        std::string_view tool;
        std::string_view arguments;
        ClientOutcome outcome;
        ToolResult expected;
    };
    // Arguments for the cases where only the answer matters.
    const std::string_view any = "{}";
    // An "error" member counts as a failure only for some tools. The layout map fails on
    // {"error":"x"} but returns {"error":5} as data, and select_element returns even a text error
    // as data. For captures an error wins although a picture is present, a
    // "data:image/png;base64," prefix is removed, and undecodable or absent picture data gives the
    // empty PNG message. The browser screenshot accepts a url that is not text and prints it as
    // blank.
    const Case cases[] = {
        // One-way commands.
        {"corvane_zoom", R"({"level":2})", ok_without_data(), ToolResult::text("ok")},
        {"corvane_zoom", R"({"level":2})", refused("no target window for cmd dispatch"),
         ToolResult::error_text("error: no target window for cmd dispatch")},
        {"corvane_paint_enable", any, BridgeResponse{false, std::nullopt, std::nullopt},
         ToolResult::error_text("error: (no message)")},
        // Forwarded front-end requests.
        {"corvane_select_element", R"({"selector":"h1"})", answered({{"error", "selector is required"}}),
         ToolResult::text(R"({"error":"selector is required"})")},
        {"corvane_select_element", R"({"selector":"h1"})", refused("rpc timeout"),
         ToolResult::error_text("select_element bridge error: rpc timeout")},
        {"corvane_annotation_list", any, ok_without_data(), ToolResult::text("null")},
        // Record form.
        {"corvane_confirm", R"({"prompt":"p"})", answered(true), ToolResult::text("true")},
        {"corvane_request_user_input", R"({"prompt":"p"})", answered("abc"), ToolResult::text(R"("abc")")},
        {"corvane_confirm", R"({"prompt":"p","timeout_ms":500})", refused("rpc timeout"),
         ToolResult::error_text("error: rpc timeout")},
        {"corvane_paint_dimensions", any, ok_without_data(), ToolResult::text("null")},
        {"corvane_paint_dimensions", any, answered({{"width", 2000}, {"height", 1500}, {"dpr", 2}}),
         ToolResult::text(R"({"dpr":2,"height":1500,"width":2000})")},
        // Layout map.
        {"corvane_layout_map", any, answered({{"error", "x"}}), ToolResult::error_text("layout_map failed: x")},
        {"corvane_layout_map", any, answered({{"error", 5}, {"total", 0}}), ToolResult::text(R"({"error":5,"total":0})")},
        {"corvane_layout_map", any, refused("rpc timeout"), ToolResult::error_text("layout_map bridge error: rpc timeout")},
        // Captures.
        {"corvane_capture_viewport", any, answered({{"base64", kPng}, {"width", 1}, {"pane", "active"}}),
         image_and_text(kPng, R"({"pane":"active","width":1})")},
        {"corvane_capture_viewport", any, answered({{"base64", "data:image/png;base64," + kPng}, {"width", 1}}),
         image_and_text(kPng, R"({"width":1})")},
        {"corvane_capture_viewport", any, answered({{"error", "w and h must be > 0"}, {"base64", kPng}}),
         ToolResult::error_text("capture failed: w and h must be > 0")},
        {"corvane_capture_rect", R"({"x":0,"y":0,"w":1,"h":1})", answered({{"base64", "not base64!"}}),
         ToolResult::error_text("capture returned an empty PNG (viewer not ready?)")},
        {"corvane_capture_rect", R"({"x":0,"y":0,"w":1,"h":1})", answered(nullptr),
         ToolResult::error_text("capture returned an empty PNG (viewer not ready?)")},
        {"corvane_capture_active_element", any, refused("rpc timeout"),
         ToolResult::error_text("capture bridge error: rpc timeout")},
        // App kinds.
        {"corvane_links", any, ok_without_data(), ToolResult::text("null")},
        {"corvane_video_info", any, answered({{"b", 1}, {"a", {1, 2}}}), ToolResult::text("{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}")},
        {"corvane_notebook_read", R"({"path":"n.htmlnote"})", BridgeResponse{false, std::nullopt, std::nullopt},
         ToolResult::error_text("bridge error: (no message)")},
        // Browser kinds.
        {"browser_back", any, refused("the user holds the browser"), ToolResult::error_text("the user holds the browser")},
        {"browser_read", any, BridgeResponse{false, std::nullopt, std::nullopt}, ToolResult::error_text("browser error")},
        {"browser_current_url", any, answered("https://example.com/"), ToolResult::text(R"("https://example.com/")")},
        {"browser_screenshot", any, answered({{"base64", kPng}, {"url", "https://a.test/"}, {"title", "A"}}),
         image_and_text(kPng, "url: https://a.test/\ntitle: A")},
        {"browser_screenshot_full", any, answered({{"base64", kPng}, {"url", 5}}), image_and_text(kPng, "url: \ntitle: ")},
        {"browser_screenshot", any, answered({{"base64", ""}}),
         ToolResult::text("no active browser session (call browser_open first)")},
        {"browser_screenshot", any, answered("just text"),
         ToolResult::text("no active browser session (call browser_open first)")},
        {"browser_screenshot", any, refused("no browser"), ToolResult::error_text("no browser")},
        // The thumbnail.
        {"corvane_active_file_thumbnail", any, answered({{"png_base64", kPng}, {"width", 1}}), image_only(kPng)},
        {"corvane_active_file_thumbnail", any, answered({{"png_b64", kPng}}), image_only(kPng)},
        {"corvane_active_file_thumbnail", any, answered({{"png_base64", ""}}),
         ToolResult::text("No thumbnail available — pause or seek the video to capture one.")},
        {"corvane_active_file_thumbnail", any, answered({{"png_base64", "%%%%"}}),
         ToolResult::text("No thumbnail available — pause or seek the video to capture one.")},
        {"corvane_active_file_thumbnail", any,
         refused("no thumbnail captured yet (pause / seek the video to refresh)"),
         ToolResult::error_text("bridge error: no thumbnail captured yet (pause / seek the video to refresh)")},
    };
    for (const Case& c : cases) {
        // Holds a reference to the current case, so it is valid only during this pass of the loop.
        // The next pass replaces it before another tool is called.
        answer = [&c](const BridgeRequest&) { return c.outcome; };
        // Both sides are turned into JSON text first, so the comparison covers content items,
        // their order and the error state as serialized, and a mismatch prints something readable.
        EXPECT_EQ(to_json(call(c.tool, json::parse(c.arguments))).dump(), to_json(c.expected).dump()) << c.tool;
    }
}

// Here the arguments sit beside "kind" at the top level instead of under "args", and their order
// is fixed by each kind, not alphabetical. For instance, file_path comes before threshold and
// limit. The whole line is compared to hold that order.
TEST_F(ForwardedBodies, AppKindsTakeTheArgumentsInTheKindsOwnOrder) {
    struct Case {
        std::string_view tool;
        std::string_view arguments;
        std::string_view line;
    };
    // Some fields are renamed or built. The marker tool's own "kind" becomes "marker_kind",
    // because "kind" already names the request. A citation anchor becomes a link whose target is
    // "page:7#rect=10,20.5,300,40"; with three numbers instead of four the rect is dropped and
    // "page:3" remains. A scroll with dy absent or null uses 600.0, a given threshold of 0 is kept
    // and not replaced by 0.4, and a segment without a speaker omits that key instead of sending
    // null.
    const Case cases[] = {
        {"corvane_video_scene_detect", R"({"file_path":"v.mp4"})",
         R"({"kind":"video_scene_detect","file_path":"v.mp4","threshold":0.4,"limit":100})"},
        {"corvane_video_scene_detect", R"({"file_path":"v.mp4","threshold":0,"limit":0})",
         R"({"kind":"video_scene_detect","file_path":"v.mp4","threshold":0.0,"limit":0})"},
        {"corvane_video_scene_detect", R"({"file_path":"v.mp4","threshold":7})",
         R"({"kind":"video_scene_detect","file_path":"v.mp4","threshold":7.0,"limit":100})"},
        {"corvane_audio_quote_extract", R"({"file_path":"a.json","query":"q"})",
         R"({"kind":"audio_quote_extract","file_path":"a.json","query":"q","limit":20})"},
        {"corvane_video_review_marker_add", R"({"file_path":"v.mp4","t_sec":1.5,"kind":"bug"})",
         R"({"kind":"video_review_marker_add","file_path":"v.mp4","t_sec":1.5,"label":null,"note":null,"marker_kind":"bug"})"},
        {"corvane_video_review_marker_add", R"({"file_path":"v.mp4","t_sec":1})",
         R"({"kind":"video_review_marker_add","file_path":"v.mp4","t_sec":1.0,"label":null,"note":null,"marker_kind":null})"},
        {"corvane_voice_search", R"({"query":"q"})", R"({"kind":"voice_search","query":"q","limit":null})"},
        {"corvane_voice_record_stop", "{}", R"({"kind":"voice_record_stop"})"},
        {"corvane_video_seek", R"({"t":-5})", R"({"kind":"video_seek","t":-5.0,"path":null})"},
        {"corvane_voice_transcript_set",
         R"({"path":"m.m4a","text":"t","segments":[{"start_sec":0.1,"end_sec":1,"text":"a"},{"start_sec":1,"end_sec":2,"text":"b","speaker":"S"}]})",
         R"({"kind":"voice_transcript_set","path":"m.m4a","text":"t","language":null,"provider":null,"segments":)"
         R"([{"start_sec":0.1,"end_sec":1.0,"text":"a"},{"start_sec":1.0,"end_sec":2.0,"text":"b","speaker":"S"}]})"},
        {"corvane_active_file_thumbnail", "{}", R"({"kind":"video_thumbnail","at_seconds":null,"max_width":null})"},
        {"corvane_notebook_text_set", R"({"path":"n.htmlnote","page":0,"text":"hi"})",
         R"({"kind":"notebook_text_set","path":"n.htmlnote","page":0,"id":null,"text":"hi","x":null,"y":null,"w":null,"fs":null})"},
        {"corvane_notebook_strokes_set", R"({"path":"n","page":1,"strokes":"raw"})",
         R"({"kind":"notebook_strokes_set","path":"n","page":1,"strokes":"raw"})"},
        {"corvane_link", R"({"from_path":"a.md","to_path":"/w/b.md","to_anchor":"#h"})",
         R"({"kind":"link","from":{"path":"a.md","anchor":null},"to":{"path":"/w/b.md","anchor":"#h"},"label":null})"},
        {"corvane_pdf_citation_anchor", R"({"pdf_path":"p.pdf","page":7,"rect":[10,20.5,300,40]})",
         R"({"kind":"link","from":{"path":"","anchor":null},"to":{"path":"p.pdf","anchor":"page:7#rect=10,20.5,300,40"},"label":null})"},
        {"corvane_pdf_citation_anchor", R"({"pdf_path":"p.pdf","page":3,"rect":[1,2,3],"from_path":"n.md","label":"L"})",
         R"({"kind":"link","from":{"path":"n.md","anchor":null},"to":{"path":"p.pdf","anchor":"page:3"},"label":"L"})"},
        {"corvane_cite", R"({"pane":"elsewhere","anchor":"#x"})", R"({"kind":"cite","pane":"elsewhere","anchor":"#x"})"},
        {"browser_scroll", "{}", R"({"kind":"browser_scroll","dx":0.0,"dy":600.0})"},
        {"browser_scroll", R"({"dx":50,"dy":null})", R"({"kind":"browser_scroll","dx":50.0,"dy":600.0})"},
        {"browser_scroll", R"({"dy":-300})", R"({"kind":"browser_scroll","dx":0.0,"dy":-300.0})"},
        {"browser_open", R"({"url":"https://example.com"})",
         R"({"kind":"browser_open","url":"https://example.com","width":null,"height":null})"},
        {"browser_wait_for", "{}", R"({"kind":"browser_wait_for","selector":null,"text":null,"timeout_ms":null})"},
        {"browser_switch_tab", R"({"tab_id":0})", R"({"kind":"browser_switch_tab","tab_id":0})"},
        {"browser_drag", R"({"x1":1,"y1":2,"x2":3.5,"y2":4})",
         R"({"kind":"browser_drag","x1":1.0,"y1":2.0,"x2":3.5,"y2":4.0})"},
        {"browser_dialog", R"({"accept":false})", R"({"kind":"browser_dialog","accept":false})"},
        {"browser_screenshot", "{}", R"({"kind":"browser_screenshot"})"},
    };
    for (const Case& c : cases) {
        lines.clear();
        // The result is ignored, since the default null answer is still in place and only the sent
        // line matters. Each tool must therefore cope with a null answer without the registry
        // reporting an error.
        call(c.tool, json::parse(c.arguments));
        ASSERT_EQ(lines.size(), 1u) << c.tool;
        EXPECT_EQ(lines[0], c.line) << c.tool;
    }
}

// The anchor is text that ends up inside a stored link target, so the same rectangle has to be
// spelled the same way each time.
TEST(PdfPageAnchor, WritesFourNumbersInTheirShortestPlainForm) {
    using forwarded::page_anchor;
    // 0.1 and 0.2 have no exact binary form; the shortest digits that stand for the same double
    // are expected, with no trailing noise.
    EXPECT_EQ(page_anchor(1, std::vector<double>{0.1, 0.2, 0.5, 0.25}), "page:1#rect=0.1,0.2,0.5,0.25");
    EXPECT_EQ(page_anchor(1, std::vector<double>{72, 144.5, 200, 10}), "page:1#rect=72,144.5,200,10");
    // No exponent may appear, however large or small the number: 1e21 is a 1 followed by 21 zeros,
    // and 1e-7 is written as 0.0000001. A whole value such as 100.0 loses its ".0".
    EXPECT_EQ(page_anchor(2, std::vector<double>{100.0, -0.25, 1e21, 1e-7}),
              "page:2#rect=100,-0.25,1000000000000000000000,0.0000001");
    // Any count other than four leaves out the rectangle and keeps the page, as the empty list
    // here and the five numbers below show.
    EXPECT_EQ(page_anchor(1, std::vector<double>{}), "page:1");
    EXPECT_EQ(page_anchor(1, std::vector<double>{5, 5, 5, 5, 5}), "page:1");
    // The page number is written as given, without a lower bound, and a missing rectangle is
    // treated like one of the wrong length.
    EXPECT_EQ(page_anchor(0, std::nullopt), "page:0");
}

// The front-end answers with success here, yet the tool must still report an error, so that an
// agent does not believe the mark was kept.
TEST_F(ForwardedBodies, PlaceholdersThatKeepNothingSaySoAfterTheNoticeWentOut) {
    answer = [](const BridgeRequest&) { return answered({{"ok", true}, {"kind", "x"}}); };
    // annotation_add is in this list only because of its kind, "pdf-highlight"; with the kind
    // "highlight" the same tool passes the front-end's answer through, as checked after the loop.
    const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"corvane_pdf_highlight_add", R"({"file":"a.pdf","page":1,"rect":[1,2,3,4]})"},
        {"corvane_pdf_highlight_clear", R"({"file":"a.pdf"})"},
        {"corvane_pdf_comment_add", R"({"page":1,"rect":[],"note":"n"})"},
        {"corvane_annotation_add", R"({"kind":"pdf-highlight"})"},
    };
    for (const auto& [tool, arguments] : placeholders) {
        lines.clear();
        EXPECT_EQ(call(tool, json::parse(arguments)),
                  ToolResult::error_text(std::string(tool) + ": PDF highlights and comments are not stored yet"));
        // The request still goes out exactly once, although the result is an error.
        EXPECT_EQ(lines.size(), 1u) << tool;
    }
    // Other kinds of mark are the front-end's to answer; a failure to reach it stays that failure.
    EXPECT_EQ(call("corvane_annotation_add", json{{"kind", "highlight"}}), ToolResult::text(R"({"kind":"x","ok":true})"));
    answer = [](const BridgeRequest&) { return unreachable(); };
    EXPECT_EQ(call("corvane_pdf_highlight_add", json{{"file", "a.pdf"}, {"page", 1}, {"rect", {1, 2, 3, 4}}}),
              ToolResult::error_text(kNotReachable));
}

TEST(ForwardedReadOnly, AnnotationWritersAreRefusedLikeTheOtherWritingCommands) {
    // Both loops pass the same empty arguments and the same number, so the request kind is the
    // only thing that can change the verdict.
    for (std::string_view kind : {"annotation_add", "annotation_remove", "pdf_comment_add"})
        EXPECT_TRUE(bridge::changes_workspace(front_end_request(kind, json::object(), 5000))) << kind;
    for (std::string_view kind : {"annotation_list", "view_state_snapshot", "confirm"})
        EXPECT_FALSE(bridge::changes_workspace(front_end_request(kind, json::object(), 5000))) << kind;
}

// --- Creating files -----------------------------------------------------------------------------

class ForwardedCreateFile : public ForwardedBodies {
protected:
    ForwardedCreateFile() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/corvane-create-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        // Resolves symbolic links in the temporary path, which matters on systems where /tmp is
        // itself a link. The tests compare paths as text, and an unresolved base could differ from
        // a resolved one.
        base = fs::canonical(pattern);
        // The space in the name makes each workspace path in these tests contain one.
        root = base / "work space";
        fs::create_directories(root / "docs");
        fs::create_directories(base / "outside");
        // Its path lies under the root but its target does not, so a check on the text of the path
        // alone would let it through.
        fs::create_directory_symlink(base / "outside", root / "escape");
        // Creating a file takes two requests: the tool asks for the workspace first and sends the
        // command afterwards. The first gets `info`, read at call time so that a test can change
        // it, and anything else is answered as queued.
        answer = [this](const BridgeRequest& request) -> ClientOutcome {
            if (request.kind() == bridge::RequestKind::WorkspaceInfo) return info;
            return answered({{"kind", "create_file"}, {"queued", true}});
        };
        info = answered({{"workspace_root", root.string()}});
    }
    ~ForwardedCreateFile() override {
        // The overload with an error code keeps a failed cleanup from throwing out of the
        // destructor. remove_all deletes the "escape" link itself and does not follow it.
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // The path the command carried, or nothing when no command went out.
    std::optional<std::string> sent_path() {
        // Skips the workspace question, which is recorded in the same list, so an empty result
        // means that no command went out, not that nothing was sent.
        for (const std::string& line : lines) {
            json request = json::parse(line);
            if (request["kind"] == "cmd") return request["args"]["path"].get<std::string>();
        }
        return std::nullopt;
    }

    // The path is printed as joined and not tidied up: "../outside/x.md" is shown as the root
    // followed by "/../outside/x.md". The wording must match the tool's message exactly.
    std::string refusal(const fs::path& path) {
        return "refused: " + path.string() +
               " is outside the current workspace. Open the file in Corvane Pro first or pass a path under the "
               "workspace root.";
    }

    // `base` is the temporary directory that is removed at the end; `root`, the workspace reported
    // to the tool, lies one level inside it so that there is a real "outside" next to it.
    fs::path base, root;
    ClientOutcome info;
};

TEST_F(ForwardedCreateFile, PathsInsideTheWorkspaceGoOutAbsolute) {
    // A relative path is joined to the root, and an absolute one inside the root is kept. The
    // folder docs/new does not exist, so the check must also work for a path whose parent is still
    // missing.
    const std::pair<std::string, fs::path> cases[] = {
        {"notes.md", root / "notes.md"},
        {"docs/new/deeper.md", root / "docs/new/deeper.md"},
        {(root / "docs/a.md").string(), root / "docs/a.md"},
    };
    for (const auto& [given, sent] : cases) {
        lines.clear();
        EXPECT_EQ(call("corvane_create_file", json{{"path", given}, {"content", "x"}}),
                  ToolResult::text(R"({"kind":"create_file","queued":true})"))
                << given;
        EXPECT_EQ(sent_path(), sent.string()) << given;
    }
}

TEST_F(ForwardedCreateFile, PathsThatLeaveTheWorkspaceAreRefusedBeforeAnythingIsSent) {
    // Covers leaving by "..", by an absolute path and by a link. In "docs/../../x.md" the first
    // ".." only returns to the root and the second one leaves it, so the steps have to be followed
    // to the end.
    const std::pair<std::string, fs::path> cases[] = {
        {"../outside/x.md", root / "../outside/x.md"},
        {"docs/../../x.md", root / "docs/../../x.md"},
        {(base / "outside/x.md").string(), base / "outside/x.md"},
        {"escape/x.md", root / "escape/x.md"},  // a link inside the root that points out of it
        {"/etc/passwd", "/etc/passwd"},
    };
    for (const auto& [given, shown] : cases) {
        lines.clear();
        EXPECT_EQ(call("corvane_create_file", json{{"path", given}, {"content", "x"}}),
                  ToolResult::error_text(refusal(shown)))
                << given;
        EXPECT_EQ(sent_path(), std::nullopt) << given;
    }
    // Three of the five cases lead to this file: the first, the third and the one through the
    // link. Its absence shows that the tool did not write to disk by itself either.
    EXPECT_FALSE(fs::exists(base / "outside/x.md"));
}

TEST_F(ForwardedCreateFile, WithoutAWorkspaceNothingIsCreatedAndAnUnreachableAppSaysSo) {
    // The app answers but has no workspace, so there is no root to join, and the refusal shows the
    // path just as the agent gave it.
    info = refused("no workspace");
    EXPECT_EQ(call("corvane_create_file", json{{"path", "a.md"}, {"content", ""}}),
              ToolResult::error_text(refusal("a.md")));
    info = unreachable();
    EXPECT_EQ(call("corvane_create_file", json{{"path", "a.md"}, {"content", ""}}), ToolResult::error_text(kNotReachable));
    // `lines` is not cleared between the two calls, so this one check covers both.
    EXPECT_EQ(sent_path(), std::nullopt);
}

// --- Every tool -----------------------------------------------------------------------------

// A value of each kind that its field accepts.
json minimal_value(const ArgField& field) {
    // Numbers get 1 and lists stay empty, except for the four-float field, which gets exactly four
    // numbers. The values only have to pass argument decoding, because the app is never reached in
    // the test that uses them.
    switch (field.kind) {
        case FieldKind::Text: return "x";
        case FieldKind::Double:
        case FieldKind::Float:
        case FieldKind::Int32:
        case FieldKind::Uint32:
        case FieldKind::Uint64:
        case FieldKind::Uint: return 1;
        case FieldKind::Boolean: return true;
        case FieldKind::TextList:
        case FieldKind::DoubleList:
        case FieldKind::RecordList: return json::array();
        case FieldKind::FourFloats: return json::array({1, 2, 3, 4});
        case FieldKind::AnyJson: return json::object();
    }
    // Reached only if a field kind has no case above.
    return nullptr;
}

// Fills in the required fields only, so each optional field is also exercised as absent. A tool
// that declares no arguments gets an empty object.
json minimal_arguments(const ToolSpec& spec) {
    json arguments = json::object();
    if (!spec.args) return arguments;
    for (const ArgField& field : spec.args->fields)
        if (field.required()) arguments[field.name] = minimal_value(field);
    return arguments;
}

TEST_F(ForwardedBodies, WithTheAppDownEveryForwardedToolSaysItIsNotReachable) {
    answer = [](const BridgeRequest&) { return unreachable(); };
    // Built without a send function and used only to look up names; the calls below go through the
    // fixture's registry, which has its own bodies.
    ToolBodies ours = forwarded_tool_bodies();
    ToolBodies workspace = workspace_tool_bodies();
    std::set<std::string> seen;
    // Dereferenced without a check because the fixture's constructor has already thrown if the
    // catalogue failed to load.
    for (const ToolSpec& spec : embedded_catalogue()->tools()) {
        if (!ours.find(spec.name)) continue;
        // A tool served by both sets would have two competing implementations, so the sets must
        // not overlap.
        EXPECT_FALSE(workspace.find(spec.name)) << spec.name << " has two bodies";
        seen.insert(spec.name);
        EXPECT_EQ(call(spec.name, minimal_arguments(spec)), ToolResult::error_text(kNotReachable)) << spec.name;
    }
    // `seen` holds only names found in both the catalogue and our bodies, so a smaller count means
    // that some body has a name the catalogue does not list and no agent could call it.
    EXPECT_EQ(seen.size(), ours.names().size());
    // A fixed count, to be changed together with the set of forwarded tools. The check above would
    // still pass if a tool vanished from both the catalogue and the bodies; this one would not.
    EXPECT_EQ(seen.size(), 117u);
}

}  // namespace routed_bodies_test
}  // namespace corvane::mcp
