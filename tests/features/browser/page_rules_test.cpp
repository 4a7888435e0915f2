/*
 * Checks the browser feature's plain rules: address and file name clean-up, key names, the script
 * texts built for a page, and the values used for recording, launch arguments and tab records. The
 * functions called here take values and return values, so no browser, page or trace folder is set
 * up. Most tests are tables of input and exact output, where a change in a single character
 * counts.
 */
#include "features/browser/page_rules.h"

#include "core/json_strict.h"
#include "features/browser/recorder.h"
#include "features/browser/session.h"

#include <gtest/gtest.h>

namespace corvane::browser {
namespace {

TEST(NormalizeUrl, FollowsTheAddressRules) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"", "about:blank"},
        {"   \n", "about:blank"},
        {"  example.com/a ", "https://example.com/a"},
        {"http://127.0.0.1:8000/x", "http://127.0.0.1:8000/x"},
        {"file:///tmp/a.html", "file:///tmp/a.html"},
        {"about:blank", "about:blank"},
        {"data:text/html,<p>hi", "data:text/html,<p>hi"},
        {"localhost:3000", "https://localhost:3000"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_url(c.in), c.out) << c.in;
}

// Names are matched exactly, including case, and a letter, "Space" or a function key such as "F5"
// is not found.
TEST(NamedKeys, ThirteenExactNamesWithTheirVirtualKeyCodes) {
    struct Case {
        std::string_view name;
        int code;
    };
    const Case known[] = {{"Enter", 13},    {"Tab", 9},        {"Escape", 27},    {"Backspace", 8}, {"Delete", 46},
                          {"ArrowUp", 38},  {"ArrowDown", 40}, {"ArrowLeft", 37}, {"ArrowRight", 39}, {"PageUp", 33},
                          {"PageDown", 34}, {"Home", 36},      {"End", 35}};
    for (const auto& c : known) {
        auto key = named_key(c.name);
        ASSERT_TRUE(key) << c.name;
        EXPECT_EQ(key->virtual_key, c.code) << c.name;
    }
    for (std::string_view unknown : {"enter", "Space", "a", "", "ENTER", "F5"}) EXPECT_FALSE(named_key(unknown)) << unknown;
}

// The name is taken from the last real path component, so "../x" gives x and "dir/./" gives dir,
// and page.html stands in when none is left. Forbidden characters become one underscore each: the
// six characters between c and d in the colon example give six. A backslash is replaced and does
// not separate components. An .htm ending counts in upper case too, while .txt gets .html added.
TEST(SavePageName, TakesTheLastComponentReplacesForbiddenCharactersAndAddsHtml) {
    struct Case {
        std::string_view raw, name;
    };
    const Case cases[] = {
        {"News | Today", "News _ Today.html"},
        {"A/B test", "B test.html"},
        {"notes/today", "today.html"},
        {"../x", "x.html"},
        {"..", "page.html"},
        {"", "page.html"},
        {"   ", "page.html"},
        {"/", "page.html"},
        {"Report.HTM", "Report.HTM"},
        {"report.txt", "report.txt.html"},
        {"a:b*c?\"<>|\\d", "a_b_c______d.html"},
        {"tab\there", "tab_here.html"},
        {"\u3000보고서\u3000", "보고서.html"},
        {"dir/./", "dir.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(save_page_name(c.raw), c.name) << c.raw;
}

// An existing declaration is found despite leading blanks and different case, and the text is then
// returned untouched, blanks included.
TEST(WithDoctype, AddsTheDeclarationOnlyWhenMissing) {
    EXPECT_EQ(with_doctype("<html></html>"), "<!DOCTYPE html>\n<html></html>");
    EXPECT_EQ(with_doctype("  <!doctype HTML><html></html>"), "  <!doctype HTML><html></html>");
}

TEST(PageScripts, AgentTextReachesScriptsOnlyAsAStringLiteral) {
    // The text holds what could end or break a string literal: both kinds of quote, a line
    // separator, and a final backslash that would escape the closing quote.
    const std::string hostile = "a')\";alert(1);//\u2028\\";
    for (const std::string& script : {selector_probe(hostile), text_probe(hostile), extract_script(hostile),
                                      click_text_script(hostile)}) {
        // The literal in the script decodes back to exactly the agent's text.
        auto start = script.find("\"a");
        ASSERT_NE(start, std::string::npos) << script;
        auto literal = js_literal(hostile);
        // The script must contain the literal byte for byte at the place where its opening quote
        // was found.
        ASSERT_EQ(script.compare(start, literal.size(), literal), 0) << script;
        EXPECT_EQ(parse_strict(literal)->get<std::string>(), hostile);
        // JSON allows U+2028 unescaped in a string, but older JavaScript treats it as a line end,
        // so the literal must hold it escaped.
        EXPECT_EQ(literal.find("\u2028"), std::string::npos);
    }
}

// The fraction is dropped, not rounded: 12.9 gives 12, -7.99 gives -7, and -0.5 gives 0 without a
// sign. 1e300 is held at the largest 64-bit integer, since converting a double outside the
// integer's range is undefined in C++.
TEST(PageScripts, ScrollDeltasAreCutTowardsZero) {
    EXPECT_EQ(scroll_script(12.9, -0.5), "window.scrollBy({left:12,top:0,behavior:'instant'})");
    EXPECT_EQ(scroll_script(-7.99, 1e300), "window.scrollBy({left:-7,top:9223372036854775807,behavior:'instant'})");
}

// The body sits in a try block whose finally removes the hook, so the hook goes even when the body
// throws. The newline after the body keeps a trailing // comment in it from swallowing the closing
// brace.
TEST(PageScripts, TheAgentScriptRunsBetweenHookAndUnhook) {
    std::string script = agent_script("document.title");
    auto hook = script.find("__corvaneAiHook={");
    auto body = script.find("try { document.title\n } finally { ");
    auto unhook = script.find("delete w.__corvaneAiHook");
    EXPECT_LT(hook, body);
    EXPECT_LT(body, unhook);
}

// Without a request the rate is 24; a requested rate is held between 5 and 60.
TEST(Recording, FramesPerSecondDefaultsAndBounds) {
    EXPECT_EQ(recording_fps(std::nullopt), 24u);
    EXPECT_EQ(recording_fps(1), 5u);
    EXPECT_EQ(recording_fps(30), 30u);
    EXPECT_EQ(recording_fps(240), 60u);
}

TEST(ChromiumArguments, PipeProfileAndSandboxOnlyWhenAsked) {
    // The last two arguments switch --headless and --no-sandbox, and the second call below swaps
    // them.
    auto args = chromium_arguments("/p", 800, 600, true, false);
    auto has = [&](std::string_view arg) { return std::find(args.begin(), args.end(), arg) != args.end(); };
    EXPECT_TRUE(has("--remote-debugging-pipe"));
    EXPECT_TRUE(has("--headless"));
    EXPECT_TRUE(has("--user-data-dir=/p"));
    EXPECT_TRUE(has("--window-size=800,600"));
    EXPECT_FALSE(has("--no-sandbox"));
    // Searching for the bare prefix also catches the switch with a port value attached.
    for (const auto& arg : args) EXPECT_EQ(arg.find("--remote-debugging-port"), std::string::npos);
    auto rooted = chromium_arguments("/p", 800, 600, false, true);
    EXPECT_NE(std::find(rooted.begin(), rooted.end(), "--no-sandbox"), rooted.end());
    EXPECT_EQ(std::find(rooted.begin(), rooted.end(), "--headless"), rooted.end());
}

// The dumped text is compared, so the order of the members matters as well. An empty icon leaves
// the member out instead of writing an empty string.
TEST(TabInfoRecord, IconOnlyWhenPresent) {
    EXPECT_EQ(tab_json({3, "T", "https://a.test/", true, ""}).dump(),
              R"({"id":3,"title":"T","url":"https://a.test/","active":true})");
    EXPECT_EQ(tab_json({3, "T", "u", false, "data:x"}).dump(), R"({"id":3,"title":"T","url":"u","active":false,"icon":"data:x"})");
}

}  // namespace
}  // namespace corvane::browser
