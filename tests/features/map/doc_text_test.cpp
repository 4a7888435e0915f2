#include "features/map/doc_text.h"

#include <gtest/gtest.h>

#include <string>

namespace map_doc_text_test {

using namespace corvane::map;

// `count` characters, each `unit` (one character of any width).
std::string repeat(const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(MapDocText, RemovesBlocksByTagPrefix) {
    struct Case {
        const char* text;
        const char* tag;
        const char* expected;
    };
    const Case cases[] = {
        {"a<script>x()</script>b", "script", "ab"},
        {"a<SCRIPT type=x>x()</Script>b", "script", "ab"},
        {"1<script>x</script>2<script>y</script>3", "script", "123"},
        {"keep<script src=a>never closed", "script", "keep"},
        {"a<scripts>x</script>b", "script", "ab"},  // any tag that begins with the name
        {"a<style>p{}</style>b<stylesheet>c</style>d", "style", "abd"},
        {"plain text", "script", "plain text"},
        {"a</script>b", "script", "a</script>b"},  // a lone closing tag opens nothing
        {"", "script", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(remove_html_block(c.text, c.tag), c.expected) << c.text;
}

TEST(MapDocText, HtmlLosesMarkupAndDecodesOneLevelOfEntities) {
    struct Case {
        const char* html;
        const char* expected;
    };
    const Case cases[] = {
        {"<p>one</p><p>two</p>", "onetwo"},  // nothing stands in for a tag
        {"<h1>T</h1>\n<script>alert(1)</script><style>b{}</style>body", "T\nbody"},
        {"&lt;b&gt; &quot;q&quot; &#39;s&#39; a&amp;b", "<b> \"q\" 's' a&b"},
        {"&amp;nbsp; &amp;lt;", "&nbsp; &lt;"},
        {"a&nbsp;&nbsp;b", "a b"},
        {"&eacute; &#169;", "&eacute; &#169;"},  // only the six named ones
        {"x > y", "x y"},                        // a stray ">" goes too
        {"text<unclosed attr='1' gone", "text"},
        {"before<script>never closed <p>text</p>", "before"},
    };
    for (const Case& c : cases) EXPECT_EQ(prepare_doc_text(c.html, true), c.expected) << c.html;
    // Markdown keeps its brackets and entities.
    EXPECT_EQ(prepare_doc_text("a <b> &amp;", false), "a <b> &amp;");
}

TEST(MapDocText, NormalisesWhiteSpaceAndBlankLines) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"  a \t b  \r\n\r\n\r\n   c   ", "a b\n\nc"},
        {"\n\n\nfirst\n\n\n\nsecond\n\n", "first\n\nsecond"},
        // no-break, ideographic and em spaces are white space; a zero-width space is not
        {"a\u00a0\u00a0b\u3000c\u2003d", "a b c d"},
        {"a\u200bb", "a\u200bb"},
        {"x\r\ny", "x\ny"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(prepare_doc_text(c.text, false), c.expected) << c.text;
}

TEST(MapDocText, KeepsTwelveThousandCharactersAndListsEveryHeading) {
    // Multi-byte characters make a byte count and a character count disagree.
    const std::string body = repeat("가", 9'000) + "\n" + repeat("b", 11'000);
    const std::string text = "# Start\n" + body + "\n  ## Middle  \n#\n### \n#tag\n" + repeat("c", 100) + "\n## End";
    const std::string expected_body = "# Start\n" + repeat("가", 9'000) + "\n" + repeat("b", 12'000 - 9'009);

    std::string out = prepare_doc_text(text, false);
    EXPECT_EQ(out, expected_body + "\n\n[TRUNCATED — REMAINING SECTION HEADERS]\n- Start\n- Middle\n- tag\n- End\n");

    // Without headings only the body is kept; HTML gets the plain marker.
    EXPECT_EQ(prepare_doc_text(body, false), repeat("가", 9'000) + "\n" + repeat("b", 2'999));
    EXPECT_EQ(prepare_doc_text(body, true), repeat("가", 9'000) + "\n" + repeat("b", 2'999) + "\n\n[TRUNCATED]");

    // Exactly 12,000 characters is not cut; one more is.
    EXPECT_EQ(prepare_doc_text("# H\n" + repeat("가", 11'996), false), "# H\n" + repeat("가", 11'996));
    EXPECT_EQ(prepare_doc_text("# H\n" + repeat("가", 11'997), false),
              "# H\n" + repeat("가", 11'996) + "\n\n[TRUNCATED — REMAINING SECTION HEADERS]\n- H\n");
}

TEST(MapDocText, HeadingListStopsAtItsBudget) {
    // Items of 103 characters ("- " + 100 + "\n"): 19 whole items use 1,957, the 20th keeps 43.
    std::string text = repeat("x", 12'500);
    for (int i = 0; i < 30; ++i) text += "\n## " + repeat(i % 2 ? "나" : "y", 100);
    std::string out = prepare_doc_text(text, false);
    const std::string marker = "\n\n[TRUNCATED — REMAINING SECTION HEADERS]\n";
    size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(0, at), repeat("x", 12'000));
    std::string expected_items;
    for (int i = 0; i < 19; ++i) expected_items += "- " + repeat(i % 2 ? "나" : "y", 100) + "\n";
    expected_items += "- " + repeat("나", 41);  // the 20th heading, cut to what remained
    EXPECT_EQ(out.substr(at + marker.size()), expected_items);
}

TEST(MapDocText, BytesThatAreNotUtf8AreReplacedNotCut) {
    EXPECT_EQ(prepare_doc_text("a\xff" "b", false), "a\ufffd" "b");
}

}  // namespace map_doc_text_test
