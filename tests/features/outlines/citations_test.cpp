/*
 * Checks the three citation readers: each takes a file path and an anchor string and answers
 * either a Citation, the cited text with its content type, or an error string. Most tests run a
 * table of anchors against one document and compare the text character for character, so
 * whitespace and line endings count as part of the result. Markdown and HTML sources are written
 * into a temporary directory from the constants below, while workbooks come from the source tree
 * or are zipped on the spot. A test that needs the text first asserts that the call succeeded and
 * streams the error if it did not.
 */
#include "features/outlines/citations.h"
#include "tests/features/xlsx/zip_fixture.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::outlines {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The seven-hash line and the hash without a space must stay body text, so neither may end a
// section. One line ends in CRLF to show what becomes of the carriage return.
const char* const kMarkdown =
    "# Intro\n"
    "Welcome.\n"
    "## Project setup\n"
    "Install it.\n"
    "### Details\n"
    "More.\r\n"
    "####### Not a heading\n"
    "#nope\n"
    "## Usage\n"
    "Run it.\n"
    "# Appendix\n";

TEST(CiteMarkdown, AnswersTheSectionUnderTheFirstMatchingHeading) {
    TempDir dir("corvane-cite");
    write_file(dir / "doc.md", kMarkdown);
    struct Case {
        std::string anchor;
        std::string expected;
    };
    // A heading matches when it contains the anchor, ignoring case and outer spaces: "Setup" finds
    // "Project setup" at level 2. The section keeps the deeper "Details" and stops before "Usage",
    // the next heading of level 2. Sections come back with LF endings and no final line break, but
    // a star, an empty anchor or a bare "heading:" gives the file unchanged, CRLF included.
    const Case cases[] = {
        {"Setup", "## Project setup\nInstall it.\n### Details\nMore.\n####### Not a heading\n#nope"},
        {"heading:SETUP", "## Project setup\nInstall it.\n### Details\nMore.\n####### Not a heading\n#nope"},
        {"Intro", "# Intro\nWelcome.\n## Project setup\nInstall it.\n### Details\nMore.\n####### Not a heading\n#nope\n## Usage\nRun it."},
        {"heading:Intro", "# Intro\nWelcome.\n## Project setup\nInstall it.\n### Details\nMore.\n####### Not a heading\n#nope\n## Usage\nRun it."},
        {"  details ", "### Details\nMore.\n####### Not a heading\n#nope"},
        {"appendix", "# Appendix"},
        {" * ", kMarkdown},
        {"", kMarkdown},
        {"heading:", kMarkdown},
    };
    for (const auto& c : cases) {
        auto cited = cite_md(dir / "doc.md", c.anchor);
        ASSERT_TRUE(cited) << c.anchor << ": " << cited.error();
        EXPECT_EQ(*cited, (Citation{c.expected, "markdown"})) << c.anchor;
    }
    // The message quotes the anchor in lower case, the form used for matching. The words do occur
    // in the file, but behind seven hashes, which make no heading.
    EXPECT_EQ(cite_md(dir / "doc.md", "Not a heading").error(),
              "no heading containing 'not a heading' in " + (dir / "doc.md").string());
    // Lowercasing has to cover letters beyond ASCII, and the "heading:" prefix does not reach the
    // message.
    EXPECT_EQ(cite_md(dir / "doc.md", "heading:ÉTÉ").error(), "no heading containing 'été' in " + (dir / "doc.md").string());
    EXPECT_EQ(cite_md(dir / "none.md", "x").error(), "No such file or directory");
}

// Several tags here look alike on purpose: "divider" starts like "div", and "head", "header" and
// "hr" start like heading tags. Ids appear in both quote styles and with an upper-case attribute
// name.
const char* const kHtml =
    "<html><head><title>T</title></head><body>\n"
    "<header>Header</header><hr/>\n"
    "<h1>Guide</h1>\n"
    "<div id=\"main\"><p>a</p><div id='inner'><divider>x</divider></div><div>b</div></div>\n"
    "<img src=\"p.png\" ID='Pic'>\n"
    "<span id=\"self\"/>\n"
    "<h2>Setup &amp; install</h2><p>one</p><h3>Sub</h3><p>two</p>\n"
    "<h2>Next</h2><p>three</p>\n"
    "<h1>End</h1>\n";

TEST(CiteHtml, IdAnchorsAnswerTheWholeElement) {
    TempDir dir("corvane-cite");
    write_file(dir / "page.html", kHtml);
    struct Case {
        std::string anchor;
        std::string expected;
    };
    // The end of "main" depends on nesting: main opens depth 1, inner 2, its close returns to 1,
    // the last div goes to 2 and back, and the final close reaches 0. Counting "divider" as a div
    // would upset matching by tag name. Ids compare without regard to case or outer spaces, and
    // img and the self-closed span end with their own tag.
    const Case cases[] = {
        {"id:main", "<div id=\"main\"><p>a</p><div id='inner'><divider>x</divider></div><div>b</div></div>"},
        {"id: Main ", "<div id=\"main\"><p>a</p><div id='inner'><divider>x</divider></div><div>b</div></div>"},
        {"id:inner", "<div id='inner'><divider>x</divider></div>"},
        {"id:pic", "<img src=\"p.png\" ID='Pic'>"},
        {"id:self", "<span id=\"self\"/>"},
    };
    for (const auto& c : cases) {
        auto cited = cite_html(dir / "page.html", c.anchor);
        ASSERT_TRUE(cited) << c.anchor << ": " << cited.error();
        EXPECT_EQ(*cited, (Citation{c.expected, "html"})) << c.anchor;
    }
    const std::string where = (dir / "page.html").string();
    EXPECT_EQ(cite_html(dir / "page.html", "id:").error(), "id anchor is empty");
    EXPECT_EQ(cite_html(dir / "page.html", "id:  ").error(), "id anchor is empty");
    EXPECT_EQ(cite_html(dir / "page.html", "id:Nowhere").error(), "element with id='Nowhere' not found in " + where);

    // An id with no tag in front of it belongs to no element, so it is reported as not found.
    write_file(dir / "bare.html", "id=\"x\" with no tag before it");
    EXPECT_EQ(cite_html(dir / "bare.html", "id:x").error(), "element with id='x' not found in " + (dir / "bare.html").string());
    // Two sections open and one closes, so the depth never returns to 0. The answer is an error,
    // not the rest of the file.
    write_file(dir / "open.html", "<section id=\"s\"><section>never closed</section>");
    EXPECT_EQ(cite_html(dir / "open.html", "id:s").error(), "element with id='s' not found in " + (dir / "open.html").string());
}

TEST(CiteHtml, HeadingAnchorsRunToTheNextHeadingOfTheSameOrHigherLevel) {
    TempDir dir("corvane-cite");
    write_file(dir / "page.html", kHtml);
    struct Case {
        std::string anchor;
        std::string expected;
    };
    // Matching uses the source text with entities left as written, which is why "&AMP;" finds the
    // heading with "&amp;". "setup" runs over the h3 up to the next h2, and "guide" runs over both
    // h2 sections up to the next h1. Unlike Markdown sections, these keep the line break before
    // the next heading.
    const Case cases[] = {
        {"setup", "<h2>Setup &amp; install</h2><p>one</p><h3>Sub</h3><p>two</p>\n"},
        {"heading:&AMP;", "<h2>Setup &amp; install</h2><p>one</p><h3>Sub</h3><p>two</p>\n"},
        {"guide",
         "<h1>Guide</h1>\n<div id=\"main\"><p>a</p><div id='inner'><divider>x</divider></div><div>b</div></div>\n"
         "<img src=\"p.png\" ID='Pic'>\n<span id=\"self\"/>\n<h2>Setup &amp; install</h2><p>one</p><h3>Sub</h3><p>two</p>\n"
         "<h2>Next</h2><p>three</p>\n"},
        {"end", "<h1>End</h1>\n"},
        {"*", kHtml},
    };
    for (const auto& c : cases) {
        auto cited = cite_html(dir / "page.html", c.anchor);
        ASSERT_TRUE(cited) << c.anchor << ": " << cited.error();
        EXPECT_EQ(*cited, (Citation{c.expected, "html"})) << c.anchor;
    }
    // The head, header and hr tags are passed over.
    EXPECT_EQ(cite_html(dir / "page.html", " Header ").error(), "no heading containing 'Header' in " + (dir / "page.html").string());
}

fs::path fixture(const char* name) { return corvane::testing::source_dir() / "tests/features/xlsx/fixtures" / name; }

TEST(CiteXlsx, CellRangesPrintRowsOfTabSeparatedCells) {
    struct Case {
        std::string anchor;
        std::string expected;
    };
    // Cells are split by tabs and each row ends in a line break, so an empty cell still leaves its
    // separator. Corners may come in either order. "Sheet2!*" starts at the first used cell, B2,
    // and prints two columns; "A1:C3" starts at A1, so the same x and 42 follow an empty row and
    // an empty column.
    const Case cases[] = {
        {"A1:B2", "[Data]\nname\tcount\nalpha\t3\n"},
        {"B2:A1", "[Data]\nname\tcount\nalpha\t3\n"},
        {"cell:A1:B2", "[Data]\nname\tcount\nalpha\t3\n"},
        {"cell: a1 : b2 ", "[Data]\nname\tcount\nalpha\t3\n"},
        {"A3:A4", "[Data]\ntab here\nline break\n"},
        {"B2:F3", "[Data]\n3\t2.5\ttrue\t#ERR(NA)\t \n100000000000000000000\t0.1\tfalse\t\t\n"},
        {"E1", "[Data]\n#ERR(Div0)\n"},
        {"F1", "[Data]\n45293.5\n"},
        {"C4", "[Data]\n0.3333333333333333\n"},
        {"Sheet2!*", "[Sheet2]\nx\t\n\t42\n"},
        {"Sheet2!", "[Sheet2]\nx\t\n\t42\n"},
        {"Sheet2!A1:C3", "[Sheet2]\n\t\t\n\tx\t\n\t\t42\n"},
        // Past the used range's last row and column nothing is printed.
        {"Sheet2!A1:XFD1048576", "[Sheet2]\n\t\t\n\tx\t\n\t\t42\n"},
        {"Sheet2!E9:F10", "[Sheet2]\n"},
        {"Empty!*", "[Empty]\n"},
        {"Empty!A1:B2", "[Empty]\n"},
    };
    for (const auto& c : cases) {
        auto cited = cite_xlsx(fixture("openpyxl.xlsx"), c.anchor);
        ASSERT_TRUE(cited) << c.anchor << ": " << cited.error();
        EXPECT_EQ(*cited, (Citation{c.expected, "text"})) << c.anchor;
    }
    // An empty anchor takes the whole used range. The missing population in the last row shows as
    // two tabs in a row.
    auto whole = cite_xlsx(fixture("libreoffice.xlsx"), "");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->content, "[calc]\ncity\tpopulation\tshare\nSeoul\t9668465\t0.25\nBusan\t3349016\t1.5\nDaegu, north\t\t-0.125\n");
}

TEST(CiteXlsx, ErrorsNameTheReferenceTheSheetOrTheWorkbook) {
    struct Case {
        std::string anchor;
        std::string error;
    };
    // For a range, the message quotes only the corner that failed: "A1:B" names 'B'.
    const Case cases[] = {
        {"A0", "row in 'A0' must be >= 1"},
        {"12", "bad A1 cell '12': no column letters"},
        {"A1:B", "bad A1 cell 'B': no row number"},
        {"Nope!A1", "read sheet 'Nope': sheet 'Nope' not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(cite_xlsx(fixture("openpyxl.xlsx"), c.anchor).error(), c.error) << c.anchor;

    TempDir dir("corvane-cite");
    // A book without sheets is reported as such even though the anchor itself is well formed.
    xlsx::fixtures::write_zip(dir / "none.xlsx", xlsx::fixtures::simple_book({}));
    EXPECT_EQ(cite_xlsx(dir / "none.xlsx", "A1").error(), "no sheets in workbook");
    write_file(dir / "text.xlsx", "plain");
    // Only the start of the message is compared; what follows the prefix is left open.
    EXPECT_EQ(cite_xlsx(dir / "text.xlsx", "A1").error().rfind("open xlsx: ", 0), 0u);
}

TEST(CiteXlsx, ARangeThatWouldPrintTooMuchIsRefused) {
    TempDir dir("corvane-cite");
    // Two cells far apart make a used range of a billion empty cells.
    xlsx::fixtures::write_zip(dir / "sparse.xlsx",
                              xlsx::fixtures::simple_book({{"S", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"
                                                                 R"(<row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)"}}));
    // One full row is 16384 columns, at least 16383 tabs and a line break, so 2048 empty rows
    // already fill 32 MiB and this range has 1048576.
    auto refused = cite_xlsx(dir / "sparse.xlsx", "*");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the cited range is over 32 MiB of text; cite a smaller range");
    // The limit applies to the range asked for, not to the sheet: the last two rows and columns of
    // the same book print normally.
    auto corner = cite_xlsx(dir / "sparse.xlsx", "XFC1048575:XFD1048576");
    ASSERT_TRUE(corner) << corner.error();
    EXPECT_EQ(corner->content, "[S]\n\t\n\t2\n");
}

}  // namespace
}  // namespace corvane::outlines
