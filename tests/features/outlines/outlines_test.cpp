/*
 * Checks the outline readers for Markdown, HTML, workbooks and video, together with the helpers
 * that parse cell names, find subtitle files and take a file's stem. Each reader turns a path into
 * a JSON array of items or an error string, and a document with nothing to list gives an empty
 * array. Inputs are small files written to a temporary directory, plus two stored workbooks. The
 * last test covers the checks on size and file type, seen through the Markdown reader.
 */
#include "features/outlines/outlines.h"
#include "tests/features/xlsx/zip_fixture.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

namespace corvane::outlines {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_file;

// The id key is present even when there is no id, with null as its value, because the comparison
// covers whole objects.
json heading(const char* text, int level, std::uint64_t line, std::optional<std::string> id = std::nullopt) {
    return json{{"id", id ? json(*id) : json(nullptr)}, {"level", level}, {"line", line}, {"text", text}};
}

TEST(OutlineMarkdown, ListsHashHeadingsWithTheirLines) {
    TempDir dir("corvane-outline");
    // Seven hashes, a hash followed by a letter or a tab, and six hashes with nothing after them
    // give no item. A hash followed only by spaces gives a heading with empty text. Leading
    // blanks, the wide space U+3000 included, are skipped, closing hashes stay in the text, and a
    // hash line inside a fence is listed like any other.
    const std::string text =
        "# Title\n"
        "intro #not\n"
        "####### seven\n"
        "#word\n"
        "#\ttab\n"
        "   ## Indented ##\n"
        "```\n"
        "# comment in a fence\n"
        "```\n"
        "#   \n"
        "######\n"
        "\u3000### Wide space\n";
    const json expected = json::array({heading("Title", 1, 0), heading("Indented ##", 2, 5),
                                       heading("comment in a fence", 1, 7), heading("", 1, 9),
                                       heading("Wide space", 3, 11)});
    write_file(dir / "lf.md", text);
    auto lf = outline_md(dir / "lf.md");
    ASSERT_TRUE(lf) << lf.error();
    EXPECT_EQ(*lf, expected);

    // The same text with CRLF must give the same items, so no carriage return may end up in a
    // heading's text and the line numbers must not shift.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    write_file(dir / "crlf.md", crlf);
    EXPECT_EQ(outline_md(dir / "crlf.md"), Result<json>(expected));

    write_file(dir / "empty.md", "");
    EXPECT_EQ(outline_md(dir / "empty.md"), Result<json>(json::array()));
    EXPECT_EQ(outline_md(dir / "missing.md").error(), "No such file or directory");
    // A lone 0xE9 byte is not valid UTF-8, and the file is refused as a whole, not listed with a
    // replaced character.
    write_file(dir / "latin1.md", "# caf\xe9\n");
    EXPECT_EQ(outline_md(dir / "latin1.md").error(), "stream did not contain valid UTF-8");
}

TEST(OutlineHtml, ReadsLevelsIdsAndTextFromTheSource) {
    TempDir dir("corvane-outline");
    write_file(dir / "page.html",
               "<html><head><title>t</title></head>\n"
               "<body><header>top</header><hr>\n"
               "<H2 CLASS=x ID='MixedCase'>Intro <EM>here</EM></H2>\n"
               "<h1 data-id=\"d1\">Fish &amp; Chips</h1>\n"
               "<h3>\n  two\n  lines\n</h3>\n"
               "<h1>Outer <h2>inner</h2> tail</h1>\n"
               "<h4>never closed\n"
               "<h5>after</h5>\n");
    auto items = outline_html(dir / "page.html");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, json::array({heading("Intro here", 2, 2, "MixedCase"), heading("Fish &amp; Chips", 1, 3, "d1"),
                                   heading("two\n  lines", 3, 4), heading("Outer inner tail", 1, 8)}));

    // A quoted id ends at the same kind of quote that opened it, so the other kind may appear
    // inside.
    write_file(dir / "quotes.html", "<h2 id=\"a'b\">x</h2><h3 id='c\"d'>y</h3><h4 id=\"open>z</h4>");
    auto quoted = outline_html(dir / "quotes.html");
    ASSERT_TRUE(quoted);
    EXPECT_EQ((*quoted)[0]["id"], "a'b");
    EXPECT_EQ((*quoted)[1]["id"], "c\"d");
    EXPECT_EQ((*quoted)[2]["id"], nullptr);  // no closing quote within the tag

    write_file(dir / "empty.html", "");
    EXPECT_EQ(outline_html(dir / "empty.html"), Result<json>(json::array()));
}

TEST(OutlineXlsx, OneItemPerSheetWithItsUsedRangeOrItsError) {
    auto book = outline_xlsx(corvane::testing::source_dir() / "tests/features/xlsx/fixtures/openpyxl.xlsx");
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ(*book, json::parse(R"([{"cols":6,"rows":4,"sheet":"Data"},{"cols":2,"rows":2,"sheet":"Sheet2"},
                                    {"cols":1,"rows":1,"sheet":"Hidden"},{"cols":0,"rows":0,"sheet":"Empty"}])"));
    auto calc = outline_xlsx(corvane::testing::source_dir() / "tests/features/xlsx/fixtures/libreoffice.xlsx");
    ASSERT_TRUE(calc) << calc.error();
    EXPECT_EQ(*calc, json::parse(R"([{"cols":3,"rows":4,"sheet":"calc"}])"));

    TempDir dir("corvane-outline");
    // Size is measured over the used cells, not from A1: a lone D3 is 1 by 1. In the third sheet,
    // A1 and C2 span 3 columns and 2 rows, and C2 counts as row 2 although it sits in the element
    // for row 1.
    auto parts = xlsx::fixtures::simple_book({{"First", R"(<row r="3"><c r="D3"><v>1</v></c></row>)"},
                                              {"Broken", ""},
                                              {"Third", R"(<row r="1"><c r="A1"><v>1</v></c><c r="C2"><v>2</v></c></row>)"}});
    // Cutting the second sheet's XML short breaks that sheet alone. Its item then has an error in
    // place of the sizes, and the sheets around it are still listed.
    parts["xl/worksheets/sheet2.xml"] = "<worksheet><sheetData><row>";
    xlsx::fixtures::write_zip(dir / "book.xlsx", parts);
    auto items = outline_xlsx(dir / "book.xlsx");
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0], json::parse(R"({"cols":1,"rows":1,"sheet":"First"})"));
    EXPECT_EQ((*items)[1]["sheet"], "Broken");
    EXPECT_TRUE((*items)[1]["error"].is_string());
    EXPECT_FALSE((*items)[1].contains("rows"));
    EXPECT_EQ((*items)[2], json::parse(R"({"cols":3,"rows":2,"sheet":"Third"})"));

    // When the file is no workbook at all, there are no sheets to hang an error on, so the whole
    // call fails.
    write_file(dir / "text.xlsx", "not a zip");
    auto bad = outline_xlsx(dir / "text.xlsx");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("open xlsx: ", 0), 0u) << bad.error();
}

TEST(ParseA1Cell, ReadsColumnLettersAndARowFromOne) {
    struct Case {
        std::string_view cell;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
        std::string error;
    };
    // The result is a zero-based pair, row first. Letters count in base 26 from A = 1: XFD is
    // 24*676 + 6*26 + 4 = 16384, less one gives 16383. The row must fit 32 bits, so 4294967295
    // passes and the next number fails. A plus sign before the row is accepted; a minus, a dollar
    // sign or a trailing space is not.
    const Case cases[] = {
        {"A1", std::pair{0u, 0u}, ""},
        {"AA10", std::pair{9u, 26u}, ""},
        {"Z1", std::pair{0u, 25u}, ""},
        {"b12", std::pair{11u, 1u}, ""},
        {"C+3", std::pair{2u, 2u}, ""},
        {"XFD1048576", std::pair{1048575u, 16383u}, ""},
        {"A4294967295", std::pair{4294967294u, 0u}, ""},
        {"", std::nullopt, "bad A1 cell '': no column letters"},
        {"12", std::nullopt, "bad A1 cell '12': no column letters"},
        {"$A$1", std::nullopt, "bad A1 cell '$A$1': no column letters"},
        {"A", std::nullopt, "bad A1 cell 'A': no row number"},
        {"A0", std::nullopt, "row in 'A0' must be >= 1"},
        {"A-1", std::nullopt, "bad row in 'A-1'"},
        {"A1.5", std::nullopt, "bad row in 'A1.5'"},
        {"A+", std::nullopt, "bad row in 'A+'"},
        {"A$1", std::nullopt, "bad row in 'A$1'"},
        {"A4294967296", std::nullopt, "bad row in 'A4294967296'"},
        {"A1 ", std::nullopt, "bad row in 'A1 '"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_a1_cell(c.cell);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.cell << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << c.cell;
        } else {
            ASSERT_FALSE(parsed) << c.cell;
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
    EXPECT_FALSE(parse_a1_cell("ZZZZZZZZZZ1"));  // wider than any column number
}

TEST(VttSidecar, ThePlainSidecarWinsOverLanguageTaggedOnes) {
    TempDir dir("corvane-outline");
    write_file(dir / "talk.mp4", "");
    EXPECT_EQ(find_vtt_sidecar(dir / "talk.mp4", "talk"), std::nullopt);
    // Of the three files written here only this one has the exact stem followed by a dot. A looser
    // prefix match would also take "talkative.vtt".
    write_file(dir / "talk.en.vtt", "WEBVTT\n");
    write_file(dir / "talkative.vtt", "WEBVTT\n");  // another stem
    write_file(dir / "Talk.ko.vtt", "WEBVTT\n");    // case counts
    EXPECT_EQ(find_vtt_sidecar(dir / "talk.mp4", "talk"), dir / "talk.en.vtt");
    write_file(dir / "talk.vtt", "WEBVTT\n");
    EXPECT_EQ(find_vtt_sidecar(dir / "talk.mp4", "talk"), dir / "talk.vtt");

    // Only the last extension is cut, and a leading dot starts a name, not an extension. The path
    // ".." and a name that is not valid UTF-8 have no stem.
    EXPECT_EQ(file_stem("/a/b/talk.final.mp4"), "talk.final");
    EXPECT_EQ(file_stem("/a/.env"), ".env");
    EXPECT_EQ(file_stem("/a/.."), std::nullopt);
    EXPECT_EQ(file_stem("/a/caf\xe9.mp4"), std::nullopt);
}

TEST(OutlineVideo, SidecarCuesFirstThenLiveCues) {
    TempDir dir("corvane-outline");
    write_file(dir / "talk.mp4", "");
    // NaN marks a cue with no known end, which must appear as null in the JSON.
    const std::vector<bridge::LiveCue> live{{1, 2, "live one"}, {3, NAN, "open end"}};
    EXPECT_EQ(outline_video(dir / "talk.mp4", std::nullopt), Result<json>(json::array()));
    auto from_live = outline_video(dir / "talk.mp4", live);
    ASSERT_TRUE(from_live);
    // NaN never equals itself, so the items cannot be compared directly; writing them out as text
    // turns it into null first.
    EXPECT_EQ(json::parse(from_live->dump()),
              json::parse(R"([{"end":2.0,"start":1.0,"text":"live one"},{"end":null,"start":3.0,"text":"open end"}])"));

    // The subtitle file wins over the live cues passed along with it. Settings after the end time
    // are ignored, hours may be left out, a line's indent is kept, and a cue without text still
    // gives an item.
    write_file(dir / "talk.ko.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.500 align:start\nHello\n  world\n\n00:03.000 --> 00:04.000\n");
    auto from_file = outline_video(dir / "talk.mp4", live);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(*from_file, json::parse(R"([{"end":2.5,"start":1.0,"text":"Hello\n  world"},{"end":4.0,"start":3.0,"text":""}])"));

    // A subtitle file without cues still counts as the source: the list is empty, with no return
    // to the live cues or to the tagged file.
    write_file(dir / "talk.vtt", "WEBVTT\n\nno cues here\n");
    EXPECT_EQ(outline_video(dir / "talk.mp4", live), Result<json>(json::array()));

    // An unreadable subtitle file is an error too, even though live cues are at hand.
    write_file(dir / "talk.vtt", "\xff\xfe");
    EXPECT_EQ(outline_video(dir / "talk.mp4", live).error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(outline_video(dir / "..", live).error(), "video path has no stem");
}

TEST(ReadDocument, RefusesFilesOverTheLimitBeforeReadingThem) {
    TempDir dir("corvane-outline");
    {
        // The inner scope closes the stream, so the last byte is written out before the file is
        // read.
        std::ofstream big(dir / "big.md");
        // Seeking to the limit and writing one byte makes the size max_document_bytes + 1, the
        // smallest size that must be refused.
        big.seekp(static_cast<std::streamoff>(max_document_bytes));  // sparse: one byte over
        big.put('#');
    }
    auto refused = outline_md(dir / "big.md");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("over the 32 MiB limit"), std::string::npos) << refused.error();
    fs::create_directories(dir / "folder.md");
    EXPECT_EQ(outline_md(dir / "folder.md").error(), "Is a directory");
    // Opening a pipe for reading normally blocks until a writer appears, and there is none here,
    // so the file type has to be checked without waiting on it.
    ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
    EXPECT_EQ(outline_md(dir / "pipe.md").error(), (dir / "pipe.md").string() + " is not a regular file");
}

}  // namespace
}  // namespace corvane::outlines
