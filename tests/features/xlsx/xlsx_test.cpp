/*
 * Runs the workbook reader end to end: Workbook::open takes a package, read_sheet then reads one
 * sheet by name, and the cells are compared as CellValue. Two tests use stored fixture files,
 * while the others have write_zip pack XML or text made in the test into a temporary directory.
 * Opening and reading are checked apart, because a damaged or missing sheet part must not stop the
 * workbook from opening. Many failures are compared by their exact text, so rewording a message in
 * the reader means changing it here too.
 */
#include "features/xlsx/xlsx.h"
#include "tests/features/xlsx/zip_fixture.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::xlsx {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using fixtures::simple_book;
using fixtures::write_zip;

fs::path fixture(const char* name) { return corvane::testing::source_dir() / "tests/features/xlsx/fixtures" / name; }

// Builds the std::string explicitly, so the CellValue holds text and the expected values in the
// tables below stay short.
CellValue text(const char* value) { return std::string(value); }

// The value at an A1-style cell, or empty.
CellValue value_at(const Sheet& sheet, std::uint32_t row, std::uint32_t col) {
    // A null pointer from at() and a stored empty value both come back as CellValue{}. A test that
    // expects CellValue{} therefore accepts either and does not tell them apart.
    const CellValue* value = sheet.at(row, col);
    return value ? *value : CellValue{};
}

TEST(XlsxReader, ReadsTheOpenpyxlFixtureWithEveryCellType) {
    auto book = Workbook::open(fixture("openpyxl.xlsx"));
    ASSERT_TRUE(book) << book.error();
    // Workbook order; hidden sheets listed, the chart sheet left out.
    EXPECT_EQ(book->sheet_names(), (std::vector<std::string>{"Data", "Sheet2", "Hidden", "Empty"}));

    auto data = book->read_sheet("Data");
    ASSERT_TRUE(data) << data.error();
    // The counts cover the used area: the filled cells reach row 3 and column 5 counting from
    // zero, which gives 4 rows and 6 columns.
    EXPECT_EQ(data->rows(), 4u);
    EXPECT_EQ(data->cols(), 6u);
    struct Case {
        std::uint32_t row, col;
        CellValue expected;
    };
    // Rows and columns count from zero, so {0, 0} is A1 and {1, 3} is D2. The numbers are written
    // as doubles, since an int literal would not match the type that a number cell holds.
    const Case cases[] = {
        {0, 0, text("name")},       {1, 1, 3.0},   {1, 2, 2.5},  {1, 3, true},           {2, 3, false},
        {2, 0, text("tab\there")},  {3, 0, text("line\nbreak")}, {2, 1, 1e20},           {3, 1, -7.0},
        {3, 2, 1.0 / 3},            {0, 4, CellError{"Div0"}},   {1, 4, CellError{"NA"}},
        {2, 4, CellValue{}},        // a formula without a calculated value
        {0, 5, 45293.5},            // a date: its serial number
        {1, 5, text(" ")},          // white space kept
        {3, 3, CellValue{}},
    };
    for (const auto& c : cases) EXPECT_EQ(value_at(*data, c.row, c.col), c.expected) << c.row << "," << c.col;

    auto second = book->read_sheet("Sheet2");
    ASSERT_TRUE(second) << second.error();
    // The used area starts at B2, not A1. With first_row 1 and 2 rows it covers rows 1 and 2, and
    // at() still takes positions on the sheet rather than offsets into that area, so (2, 2) is C3,
    // the last cell.
    EXPECT_EQ(second->first_row(), 1u);
    EXPECT_EQ(second->first_col(), 1u);
    EXPECT_EQ(second->rows(), 2u);
    EXPECT_EQ(second->cols(), 2u);
    EXPECT_EQ(value_at(*second, 2, 2), CellValue(42.0));

    auto empty = book->read_sheet("Empty");
    ASSERT_TRUE(empty) << empty.error();
    // A sheet without cells is a successful read with zero rows and columns, not an error.
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(empty->rows(), 0u);
    EXPECT_EQ(empty->cols(), 0u);

    auto hidden = book->read_sheet("Hidden");
    ASSERT_TRUE(hidden);
    EXPECT_EQ(value_at(*hidden, 0, 0), text("secret"));

    EXPECT_EQ(book->read_sheet("Nope").error(), "sheet 'Nope' not found");
    // The chart sheet that sheet_names() leaves out cannot be read by its name either.
    EXPECT_FALSE(book->read_sheet("Chart"));
}

TEST(XlsxReader, ReadsTheLibreOfficeFixtureThroughSharedStrings) {
    auto book = Workbook::open(fixture("libreoffice.xlsx"));
    ASSERT_TRUE(book) << book.error();
    ASSERT_EQ(book->sheet_names(), std::vector<std::string>{"calc"});
    auto sheet = book->read_sheet("calc");
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->rows(), 4u);
    EXPECT_EQ(sheet->cols(), 3u);
    EXPECT_EQ(value_at(*sheet, 0, 0), text("city"));
    EXPECT_EQ(value_at(*sheet, 1, 1), CellValue(9668465.0));
    EXPECT_EQ(value_at(*sheet, 3, 0), text("Daegu, north"));
    // The gap between the text in column 0 and the number in column 2 must stay a gap; if empty
    // cells were dropped, -0.125 would move one column to the left.
    EXPECT_EQ(value_at(*sheet, 3, 1), CellValue{});
    EXPECT_EQ(value_at(*sheet, 3, 2), CellValue(-0.125));
}

TEST(XlsxReader, FollowsRelationshipsPrefixesAndCellsWithoutReferences) {
    TempDir dir("corvane-xlsx");
    // The main part elsewhere, prefixed element names, a target with "..", cells and rows
    // without "r", rich and phonetic runs, escaped characters, "str" and "d" cells.
    std::map<std::string, std::string> parts{
        {"[Content_Types].xml", fixtures::kContentTypes},
        {"_rels/.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="a" Type="http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument" Target="book/main.xml"/></Relationships>)"},
        {"book/main.xml",
         R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:rel="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><x:sheets><x:sheet name="Only" sheetId="7" rel:id="s1"/></x:sheets></x:workbook>)"},
        {"book/_rels/main.xml.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="s1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="../cells/one.xml"/><Relationship Id="ss" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="strings.xml"/></Relationships>)"},
        {"book/strings.xml",
         R"(<x:sst xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:si><x:r><x:t>Hel</x:t></x:r><x:r><x:t xml:space="preserve">lo </x:t></x:r><x:rPh><x:t>ignored</x:t></x:rPh></x:si><x:si><x:t>a_x000D_b</x:t></x:si><x:si><x:t>_x005F_x0041_ _xD83D_ _x00e9_</x:t></x:si></x:sst>)"},
        {"cells/one.xml",
         R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)"
         R"(<x:row><x:c t="s"><x:v>0</x:v></x:c><x:c t="s"><x:v>1</x:v></x:c><x:c t="s"><x:v>2</x:v></x:c></x:row>)"
         R"(<x:row><x:c r="C2" t="str"><x:v>formula text</x:v></x:c><x:c t="d"><x:v>2024-03-01T10:00:00</x:v></x:c></x:row>)"
         R"(</x:sheetData></x:worksheet>)"},
    };
    // The targets are resolved against the folder of the part that names them: "../cells/one.xml"
    // from book/main.xml gives cells/one.xml, and "strings.xml" gives book/strings.xml.
    write_zip(dir / "odd.xlsx", parts);
    auto book = Workbook::open(dir / "odd.xlsx");
    ASSERT_TRUE(book) << book.error();
    ASSERT_EQ(book->sheet_names(), std::vector<std::string>{"Only"});
    auto sheet = book->read_sheet("Only");
    ASSERT_TRUE(sheet) << sheet.error();
    // The two runs "Hel" and "lo " are joined with the trailing space kept, and the phonetic run
    // adds nothing.
    EXPECT_EQ(value_at(*sheet, 0, 0), text("Hello "));
    // _x000D_ stands for the character U+000D, a carriage return.
    EXPECT_EQ(value_at(*sheet, 0, 1), text("a\rb"));
    // _x005F_ becomes an underscore and the result is not decoded a second time, so "_x0041_"
    // stays as text instead of turning into "A". _xD83D_ is half of a surrogate pair and no
    // character by itself, so it is kept as written. Lower-case hex digits are accepted, as
    // _x00e9_ shows.
    EXPECT_EQ(value_at(*sheet, 0, 2), text("_x0041_ _xD83D_ \u00e9"));
    EXPECT_EQ(value_at(*sheet, 1, 2), text("formula text"));
    // The cell before this one says C2, so a cell without a reference continues from there at D2,
    // which is (1, 3). A "d" cell keeps its ISO text instead of becoming a serial number.
    EXPECT_EQ(value_at(*sheet, 1, 3), CellValue(IsoText{"2024-03-01T10:00:00"}));
    EXPECT_EQ(sheet->rows(), 2u);
    EXPECT_EQ(sheet->cols(), 4u);
}

TEST(XlsxReader, ABrokenSheetFailsAloneAndBrokenPackagesFailToOpen) {
    TempDir dir("corvane-xlsx");
    // simple_book numbers the parts by position, so "Two" is sheet2.xml and "Four" is sheet4.xml;
    // the paths in the expected messages depend on this order.
    auto parts = simple_book({{"One", R"(<row r="1"><c r="A1"><v>1</v></c></row>)"},
                              {"Two", R"(<row r="1"><c r="A1"><v>2</v></c></row>)"},
                              {"Three", R"(<row r="1"><c r="B2"><v>not a number</v></c></row>)"},
                              {"Four", R"(<row r="1"><c r="A1" t="s"><v>5</v></c></row>)"}});
    parts["xl/worksheets/sheet2.xml"] = "<worksheet><sheetData><row>";  // not well-formed
    write_zip(dir / "book.xlsx", parts);
    auto book = Workbook::open(dir / "book.xlsx");
    ASSERT_TRUE(book) << book.error();
    EXPECT_TRUE(book->read_sheet("One"));
    auto two = book->read_sheet("Two");
    ASSERT_FALSE(two);
    EXPECT_NE(two.error().find("xl/worksheets/sheet2.xml"), std::string::npos) << two.error();
    EXPECT_EQ(book->read_sheet("Three").error(), "part xl/worksheets/sheet3.xml: bad number 'not a number'");
    // simple_book writes no shared strings part, so index 5 has nothing to point to.
    EXPECT_EQ(book->read_sheet("Four").error(), "part xl/worksheets/sheet4.xml: shared string '5' does not exist");

    auto missing = simple_book({{"Gone", ""}});
    // The workbook and its relationships still list the sheet, and only the part itself is gone.
    // That shows up when the sheet is read, not when the package is opened.
    missing.erase("xl/worksheets/sheet1.xml");
    write_zip(dir / "missing.xlsx", missing);
    auto gone = Workbook::open(dir / "missing.xlsx");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->read_sheet("Gone").error(), "part xl/worksheets/sheet1.xml is missing");

    write_file(dir / "plain.xlsx", "just text");
    auto plain = Workbook::open(dir / "plain.xlsx");
    ASSERT_FALSE(plain);
    // rfind with position 0 tests for a prefix. Only the start of the message is fixed here; the
    // reason after the colon may vary.
    EXPECT_EQ(plain.error().rfind("open " + (dir / "plain.xlsx").string() + ": ", 0), 0u) << plain.error();
    EXPECT_FALSE(Workbook::open(dir / "absent.xlsx"));

    write_zip(dir / "other.zip", {{"readme.txt", "hello"}});
    // This is a readable zip, but without _rels/.rels nothing names the main part, so the message
    // gives the usual xl/workbook.xml.
    EXPECT_EQ(Workbook::open(dir / "other.zip").error(), "not a workbook: part xl/workbook.xml is missing");
}

TEST(XlsxReader, LimitsBoundPartSizesAndCellCounts) {
    TempDir dir("corvane-xlsx");
    std::string cells;
    // Fifty rows with one cell each, A1 to A50; the long text in A51 makes it 51 cells.
    for (int i = 1; i <= 50; ++i) cells += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\"><v>1</v></c></row>";
    // Highly compressible: the inflated size, not the stored one, is what counts.
    cells += "<row r=\"51\"><c r=\"A51\" t=\"inlineStr\"><is><t>" + std::string(200000, 'z') + "</t></is></c></row>";
    write_zip(dir / "big.xlsx", simple_book({{"Big", cells}}));

    // The 200000 letters alone exceed the limit of 100000 bytes. The small parts needed for
    // opening fit, so only read_sheet fails.
    auto small_parts = Workbook::open(dir / "big.xlsx", Limits{.max_part_bytes = 100000});
    ASSERT_TRUE(small_parts) << small_parts.error();
    EXPECT_EQ(small_parts->read_sheet("Big").error(), "part xl/worksheets/sheet1.xml is larger than 100000 bytes");

    // Only the cell limit is lowered here; 51 cells are more than 10.
    auto few_cells = Workbook::open(dir / "big.xlsx", Limits{.max_cells = 10});
    ASSERT_TRUE(few_cells);
    EXPECT_EQ(few_cells->read_sheet("Big").error(), "sheet 'Big' has more than 10 cells");

    // The same file is read in full with the default limits, so the two failures above come from
    // the limits and not from the content.
    auto defaults = Workbook::open(dir / "big.xlsx");
    ASSERT_TRUE(defaults);
    auto sheet = defaults->read_sheet("Big");
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->rows(), 51u);
}

}  // namespace
}  // namespace corvane::xlsx
