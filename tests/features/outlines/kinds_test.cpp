/*
 * Drives the cite and outline requests end to end through the bridge. A test first pushes a pane
 * pair for the "main" window, then sends requests with a pane name and compares the JSON answer or
 * error. The panes decide which file and kind a request reaches, and the kind decides which reader
 * answers. Handlers and pushed state must be in place before the first request, so the fixture
 * registers the handlers in SetUp and each test pushes its panes at the start.
 */
#include "features/outlines/kinds.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::outlines {
namespace {

namespace fs = std::filesystem;
using corvane::testing::answer_err;
using corvane::testing::answer_ok;
using corvane::testing::BridgeApp;
using corvane::testing::TempDir;
using corvane::testing::write_file;

json pane(const fs::path& path, const char* kind, bool active) {
    return json{{"path", path.string()}, {"kind", kind}, {"active", active}, {"mounted_at", 1}};
}

// Member order matters: dir is declared before the two paths because their initializers use it.
class CiteOutlineKinds : public ::testing::Test {
protected:
    TempDir dir{"corvane-kinds"};
    BridgeApp app;
    fs::path md = dir / "notes.md";
    fs::path video = dir / "clip.mp4";

    // The video file is empty, so cues can only come from a subtitle file beside it or from cues
    // pushed over the bridge.
    void SetUp() override {
        register_kind_handlers();
        write_file(md, "# One\nfirst\n## Two\nsecond\n");
        write_file(video, "");
    }
    // The dispatcher's table is process-wide; other suites expect these kinds unplugged.
    void TearDown() override {
        bridge::set_kind_handler(bridge::RequestKind::Cite, nullptr);
        bridge::set_kind_handler(bridge::RequestKind::Outline, nullptr);
    }
    // A failed ASSERT here returns from this helper only; the calling test carries on with the
    // panes it had before.
    void push_panes(json pair) { ASSERT_TRUE(app.call("main", "mcp_bridge_set_pane_pair", {{"pair", std::move(pair)}})); }
};

TEST_F(CiteOutlineKinds, CiteLooksAtTheTwoSlotsAndOutlineAtThePaneList) {
    // The slots and the list disagree on purpose. The left slot holds the notes but is not active,
    // while the list holds the video first and the notes second and active, so an answer shows
    // which of the two was consulted.
    push_panes({{"mode", "split"},
                {"left", pane(md, "md", false)},
                {"right", nullptr},
                {"panes", json::array({pane(video, "video", false), pane(md, "md", true)})}});

    // "active": the left slot only when it is marked active, else the right slot, else nothing.
    EXPECT_EQ(app.ask("cite", {{"pane", "active"}, {"anchor", "Two"}}), answer_err("pane 'active' is empty"));
    // Cite takes just the exact lower-case names. Outline, further down, answers an unknown name
    // with "is empty" instead.
    EXPECT_EQ(app.ask("cite", {{"pane", "0"}, {"anchor", "Two"}}), answer_err("invalid pane '0' (use left/right/active)"));
    EXPECT_EQ(app.ask("cite", {{"pane", "Left"}, {"anchor", "Two"}}), answer_err("invalid pane 'Left' (use left/right/active)"));
    EXPECT_EQ(app.ask("cite", {{"pane", "right"}, {"anchor", "Two"}}), answer_err("pane 'right' is empty"));
    EXPECT_EQ(app.ask("cite", {{"pane", "left"}, {"anchor", "Two"}}),
              answer_ok({{"anchor", "Two"},
                         {"content", "## Two\nsecond"},
                         {"content_type", "markdown"},
                         {"kind", "md"},
                         {"pane", "left"},
                         {"path", md.string()}}));

    // "outline" picks from the pane list: "active" is the second entry here, 0 the first.
    auto outline = app.ask("outline", {{"pane", "active"}});
    EXPECT_EQ(outline, answer_ok({{"items", json::parse(R"([{"id":null,"level":1,"line":0,"text":"One"},
                                                            {"id":null,"level":2,"line":2,"text":"Two"}])")},
                                  {"kind", "md"},
                                  {"pane", "active"},
                                  {"path", md.string()}}));
    // "pane0" and "0" reach the same entry. A video without any cues gives an empty list, not an
    // error.
    EXPECT_EQ(app.ask("outline", {{"pane", "pane0"}})["data"]["kind"], "video");
    EXPECT_EQ(app.ask("outline", {{"pane", "0"}})["data"]["items"], json::array());
    // The list has two entries, so index 2 is the first one past its end.
    EXPECT_EQ(app.ask("outline", {{"pane", "2"}}), answer_err("pane '2' is empty"));
    EXPECT_EQ(app.ask("outline", {{"pane", "middle"}}), answer_err("pane 'middle' is empty"));
}

TEST_F(CiteOutlineKinds, KindsWithoutAReaderAndPanesWithoutAFileAreRefused) {
    // The PDF is never created, yet the answer is about its kind, so the kind is refused before a
    // missing file could matter. The right slot is present but has a null path, which gives a
    // different error from a null slot. With an empty list, outline still finds the panes in the
    // two slots.
    push_panes({{"mode", "split"},
                {"left", pane(dir / "a.pdf", "pdf", true)},
                {"right", {{"path", nullptr}, {"kind", "md"}, {"active", false}, {"mounted_at", 0}}},
                {"panes", json::array()}});
    EXPECT_EQ(app.ask("cite", {{"pane", "left"}, {"anchor", "x"}}), answer_err("cite not yet supported for kind 'pdf'"));
    EXPECT_EQ(app.ask("outline", {{"pane", "active"}}), answer_err("outline not yet supported for kind 'pdf'"));
    EXPECT_EQ(app.ask("cite", {{"pane", "right"}, {"anchor", "x"}}), answer_err("pane 'right' has no file path"));
    EXPECT_EQ(app.ask("outline", {{"pane", "right"}}), answer_err("pane 'right' has no file path"));

    // A window that never pushed its panes has none.
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_pane_pair", {{"pair", nullptr}}));
    EXPECT_EQ(app.ask("cite", {{"pane", "left"}, {"anchor", "x"}}), answer_err("pane 'left' is empty"));
    EXPECT_EQ(app.ask("outline", {{"pane", "left"}}), answer_err("pane 'left' is empty"));
}

TEST_F(CiteOutlineKinds, VideoPanesUseTheLiveCuesPushedForTheirFile) {
    push_panes({{"mode", "single"}, {"left", pane(video, "video", true)}, {"right", nullptr}, {"panes", json::array()}});
    // The cue spans 1 to 2.5 seconds, so the anchor 1.5 falls inside it. Cues are tied to the pane
    // by the path, which must be the same string as the pane's.
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_live_subtitles",
                         {{"path", video.string()}, {"cues", json::array({{{"start", 1}, {"end", 2.5}, {"text", "hello"}}})}}));
    EXPECT_EQ(app.ask("cite", {{"pane", "active"}, {"anchor", "1.5"}})["data"]["content"], "[0:01.000\u20130:02.500] hello\n");
    EXPECT_EQ(app.ask("outline", {{"pane", "left"}})["data"]["items"],
              json::parse(R"([{"end":2.5,"start":1.0,"text":"hello"}])"));

    write_file(dir / "clip.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nhello\n");
    // Pushing null removes the live cues, so the answer below can only come from the file just
    // written. The time 2 lies within its one cue, and the text has the same form as for live
    // cues.
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_live_subtitles", {{"path", video.string()}, {"cues", nullptr}}));
    EXPECT_EQ(app.ask("cite", {{"pane", "left"}, {"anchor", "time:2"}})["data"],
              json({{"anchor", "time:2"},
                    {"content", "[0:01.000\u20130:02.500] hello\n"},
                    {"content_type", "text"},
                    {"kind", "video"},
                    {"pane", "left"},
                    {"path", video.string()}}));
}

TEST_F(CiteOutlineKinds, WorkbookPanesCiteCellsAndListSheets) {
    fs::path book = corvane::testing::source_dir() / "tests/features/xlsx/fixtures/libreoffice.xlsx";
    push_panes({{"mode", "single"}, {"left", pane(book, "xlsx", true)}, {"right", nullptr}, {"panes", json::array()}});
    // The range is the second row alone, still headed by the sheet name.
    EXPECT_EQ(app.ask("cite", {{"pane", "left"}, {"anchor", "cell:A2:C2"}})["data"]["content"], "[calc]\nSeoul\t9668465\t0.25\n");
    EXPECT_EQ(app.ask("outline", {{"pane", "left"}})["data"]["items"], json::parse(R"([{"cols":3,"rows":4,"sheet":"calc"}])"));
    // Errors from parsing the cell reach the caller with their wording unchanged.
    EXPECT_EQ(app.ask("cite", {{"pane", "left"}, {"anchor", "A0"}}), answer_err("row in 'A0' must be >= 1"));
}

}  // namespace
}  // namespace corvane::outlines
