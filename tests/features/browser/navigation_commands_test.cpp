/*
 * Checks the text form of numbers, the zoom and resize limits, and what a navigation sends and
 * traces. Zoom, resize and navigate_and_map run on a scripted browser's page, and their commands
 * are compared in full. Navigation writes a navigate line first and then, if the page answers with
 * a usable map, a page line, both read back from the fixture's trace folder. The last test calls
 * the session commands where no browser exists, to show that they stop before anything is traced.
 */
#include "features/browser/navigation.h"

#include "features/browser/page_scripts.h"
#include "tests/features/browser/scripted_page.h"

namespace corvane::browser {
namespace {

using testing_page::refuse;
using testing_page::Reply;
using testing_page::ScriptedBrowser;
using testing_page::Sent;
using testing_page::value;

// The text has just as many digits as are needed to get the same double back: 0.3 needs one, while
// 0.1 + 0.2 is a different double and needs seventeen. Large and small values are written out in
// full, so 1e-7 becomes 0.0000001.
TEST(NumberText, WritesTheShortestDecimalThatReadsBackWithoutExponent) {
    struct Case {
        double number;
        std::string_view text;
    };
    const Case cases[] = {
        {1, "1"},         {1.1, "1.1"},       {0.3, "0.3"},   {5, "5"},
        {1280, "1280"},   {-2.5, "-2.5"},     {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},     {0.1 + 0.2, "0.30000000000000004"},
        {12.25, "12.25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number_text(c.number), c.text) << c.number;
        // This checks the table and not the function: each expected text has to parse to exactly
        // the number beside it.
        EXPECT_EQ(std::stod(std::string(c.text)), c.number) << c.text;
    }
}

// The factor is held between 0.3 and 5 before it is written into the script, so 0.1 and -3 both
// give 0.3 and 10 gives 5. The bounds themselves pass unchanged.
TEST(PanelZoom, ClampsTheFactorAndWritesItShortest) {
    struct Case {
        double factor;
        std::string_view expression;
    };
    const Case cases[] = {
        {0.1, "document.documentElement.style.zoom=0.3"}, {10, "document.documentElement.style.zoom=5"},
        {1, "document.documentElement.style.zoom=1"},     {1.1, "document.documentElement.style.zoom=1.1"},
        {0.3, "document.documentElement.style.zoom=0.3"}, {5, "document.documentElement.style.zoom=5"},
        {-3, "document.documentElement.style.zoom=0.3"},
    };
    for (const auto& c : cases) {
        ScriptedBrowser browser([](const Sent&) { return value(1); });
        ASSERT_TRUE(zoom_page(browser.page(), c.factor)) << c.factor;
        auto sent = browser.sent("Runtime.evaluate");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].params["expression"], c.expression) << c.factor;
    }
}

TEST(PanelZoom, AFailedEvaluationNamesTheStep) {
    ScriptedBrowser browser([](const Sent&) { return refuse("Cannot find context"); });
    auto zoomed = zoom_page(browser.page(), 2);
    ASSERT_FALSE(zoomed);
    EXPECT_EQ(zoomed.error(), "zoom: Cannot find context");
}

// Each side has its own minimum, 320 for the width and 240 for the height: 1280x0 becomes 1280x240
// and 0x5000 becomes 320x5000. Larger values are sent as given.
TEST(PanelResize, KeepsAtLeastTheSmallestViewportAndSetsOnlyItsFourMetrics) {
    struct Case {
        std::uint32_t width, height, sent_width, sent_height;
    };
    const Case cases[] = {
        {100, 100, 320, 240}, {1280, 0, 1280, 240}, {0, 5000, 320, 5000}, {1280, 800, 1280, 800}, {320, 240, 320, 240},
    };
    for (const auto& c : cases) {
        ScriptedBrowser browser;
        ASSERT_TRUE(resize_page(browser.page(), c.width, c.height));
        auto sent = browser.sent("Emulation.setDeviceMetricsOverride");
        ASSERT_EQ(sent.size(), 1u);
        // The whole object is compared, so an additional metric would fail the test just as a
        // wrong one would.
        EXPECT_EQ(sent[0].params, (json{{"width", c.sent_width},
                                        {"height", c.sent_height},
                                        {"deviceScaleFactor", 1},
                                        {"mobile", false}}))
            << c.width << "x" << c.height;
    }
    ScriptedBrowser refusing([](const Sent&) { return refuse("Target closed"); });
    auto resized = resize_page(refusing.page(), 800, 600);
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error(), "resize: Target closed");
}

using PanelNavigation = testing_page::TraceFolder;

// A load that fails is reported inside a successful Page.navigate result, as errorText, and not as
// a protocol error. The page is mapped all the same, so both trace lines are expected.
TEST_F(PanelNavigation, TracesTheAddressAndThePageMapEvenWhenTheBrowserRefusesTheLoad) {
    // The sample carries two parameters so that the scrubbing can be seen to empty one and keep
    // the other.
    json link = {{"name", "url"}, {"sel", "a[href]"}, {"attr", "href"}, {"sample", "/p/1?session=abc&color=red"}};
    json row = {{"sel", "ul.r"}, {"itemSel", "li"}, {"count", 10}, {"linked", 10}, {"sample", "Desk"},
                {"fields", json::array({link})}};
    json map = {{"url", "http://127.0.0.1/list"}, {"title", "List"}, {"inputs", json::array()},
                {"controls", json::array()}, {"results", json::array({row})}};
    // The map is returned as text, the form in which the page script hands it over. Other commands
    // get an empty result.
    ScriptedBrowser browser([&](const Sent& sent) -> Reply {
        if (sent.method == "Page.navigate") return Reply{{{"frameId", "F"}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}}};
        if (sent.method == "Runtime.evaluate") return value(map.dump());
        return {};
    });
    navigate_and_map(browser.page(), "https://no-such-host.invalid");
    auto navigated = browser.sent("Page.navigate");
    ASSERT_EQ(navigated.size(), 1u);
    EXPECT_EQ(navigated[0].params, (json{{"url", "https://no-such-host.invalid"}}));
    EXPECT_EQ(browser.sent("Runtime.evaluate").at(0).params["expression"], std::string(page_map_script));

    auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["op"], "navigate");
    EXPECT_EQ(written[0]["url"], "https://no-such-host.invalid");
    EXPECT_EQ(written[0].size(), 3u);  // op, ts, url
    EXPECT_EQ(written[1]["op"], "page");
    // These members have to reach the trace unchanged; results is compared separately because its
    // samples are scrubbed.
    for (const char* member : {"url", "title", "inputs", "controls"}) EXPECT_EQ(written[1][member], map[member]) << member;
    // The sampled link keeps its address but not the value of a secret-looking parameter.
    json scrubbed = map["results"];
    // The parameter name stays and only its value goes: session=abc becomes session= while
    // color=red is kept.
    scrubbed[0]["fields"][0]["sample"] = "/p/1?session=&color=red";
    EXPECT_EQ(written[1]["results"], scrubbed);
    EXPECT_TRUE(written[1]["ts"].is_number_integer());
}

// The page line depends on the evaluation giving text that parses to a JSON object. Each answer
// here breaks that at a different point, and the navigate line has to be there regardless.
TEST_F(PanelNavigation, WritesNoPageLineUnlessTheMapIsAnObjectText) {
    // The last answer is a script that threw: the protocol reply succeeds, but it carries
    // exceptionDetails and an object without a value.
    const Reply answers[] = {
        value("[1,2]"),               // JSON, but no object
        value("not json"),            // no JSON
        value(""),                    // nothing
        Reply{{{"result", {{"type", "number"}, {"value", 3}}}}},  // no text
        refuse("Execution context was destroyed."),
        Reply{{{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}}},
    };
    for (const auto& answer : answers) {
        // The cases share one folder, and an older navigate line would spoil the count.
        std::filesystem::remove_all(root / ".corvane");
        ScriptedBrowser browser([&](const Sent& sent) -> Reply {
            if (sent.method == "Runtime.evaluate") return answer;
            return Reply{{{"frameId", "F"}}};
        });
        navigate_and_map(browser.page(), "about:blank");
        auto written = lines();
        // The answer's result names the failing case; the refused one has an empty result and
        // prints as {}.
        ASSERT_EQ(written.size(), 1u) << answer.result.dump();
        EXPECT_EQ(written[0]["op"], "navigate");
    }
}

// The three commands report the same missing session. The empty trace shows that navigate looks
// for the session before it writes its line.
TEST_F(PanelNavigation, WithoutASessionEveryCommandSaysSoAndTracesNothing) {
    // The fresh folder's slot has never held a browser.
    for (auto answer : {agent_browser_navigate("example.com"), agent_browser_resize(100, 100), agent_browser_zoom(2)}) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "no active browser session");
    }
    EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace corvane::browser
