/*
 * Checks the cover built from a notebook: title, page count, stored picture and an SVG drawing of
 * the first page's strokes. `read_cover` takes a path and gives the empty cover when the file
 * cannot be used, `cover_of` takes the parsed document, and `dump_record` turns a cover into text.
 * Expected drawings are compared letter by letter; the first test also runs `rsvg-convert`, which
 * must be installed, to prove that a real renderer accepts one.
 */
#include "features/notebook/notebook.h"

#include "core/process.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::notebook {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The fields stand in declared order; a sorted dump would put `pages` before `png`.
constexpr const char* kEmptyCover = R"({"png":null,"svg":null,"title":null,"pages":0})";
constexpr const char* kSvgHead =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1240 1754"><rect width="1240" height="1754" fill="#fdfdfb"/>)";

// The default colour, width and opacity are what the drawing uses when a stroke gives none or
// gives an unusable value.
std::string path_element(const std::string& d, const std::string& colour = "#141414", const std::string& width = "5.0",
                         const std::string& opacity = "1") {
    return R"(<path d=")" + d + R"(" fill="none" stroke=")" + colour + R"(" stroke-width=")" + width +
           R"(" stroke-opacity=")" + opacity + R"(" stroke-linecap="round" stroke-linejoin="round"/>)";
}

json one_page(json ink) { return json{{"pages", json::array({json{{"n", 1}, {"deskInk", std::move(ink)}}})}}; }

TEST(NotebookCover, DrawsTheFirstPagesStrokesAsARealRendererReadsThem) {
    TempDir dir("corvane-cover");
    const fs::path note = dir / "a.htmlnote";
    write_file(note, R"({"v":1,"kind":"htmlnote","title":"  Lab notes \n","pages":[
        {"n":1,"png":"iVBORw0KGgo=","deskInk":[{"p":[[0.5,0.25],[0.5,0.5]]},
                                              {"p":[[0,0],[1,1],[0.1,0.9]],"c":"#A0b1C2","w":0.01,"a":0.35}]},
        {"n":2}]})");
    NotebookCover cover = read_cover(note);
    // Fractions are scaled by the canvas and written with one decimal: 0.25 of 1754 is 438.5 and
    // 0.9 of 1754 is 1578.6. Stroke widths scale by the canvas width, so 0.01 of 1240 gives 12.4.
    // The colour keeps its mixed case.
    const std::string expected_svg = std::string(kSvgHead) + path_element("M620.0 438.5L620.0 877.0") +
                                     path_element("M0.0 0.0L1240.0 1754.0L124.0 1578.6", "#A0b1C2", "12.4", "0.35") +
                                     "</svg>";
    EXPECT_EQ(cover.svg, expected_svg);
    EXPECT_EQ(cover.png, "iVBORw0KGgo=");
    EXPECT_EQ(cover.title, "Lab notes");
    EXPECT_EQ(cover.pages, 2u);
    EXPECT_EQ(dump_record(cover).substr(0, 30), R"({"png":"iVBORw0KGgo=","svg":"<)");

    write_file(dir / "cover.svg", *cover.svg);
    auto rendered = run_process({.argv = {"rsvg-convert", "-o", (dir / "cover.png").string(), (dir / "cover.svg").string()},
                                 .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_TRUE(rendered->success()) << rendered->err;
    // A PNG file starts with one byte that is not text, then the letters PNG, so the check skips
    // the first byte.
    EXPECT_EQ(read_file(dir / "cover.png").substr(1, 3), "PNG");
    auto size = run_process({.argv = {"rsvg-convert", "--format=png", (dir / "cover.svg").string()},
                             .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(size && size->success());
    // Width and height from the PNG header: the canvas size.
    auto be32 = [&](size_t at) {
        // Read as unsigned bytes: the low byte of 1240 is 0xD8, which a signed `char` would turn
        // negative and spread into the upper bits.
        const auto* b = reinterpret_cast<const unsigned char*>(size->out.data() + at);
        return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    };
    // The PNG signature takes 8 bytes, then the chunk length and the chunk type take 4 each, so
    // the width is at 16 and the height at 20.
    EXPECT_EQ(be32(16), 1240u);
    EXPECT_EQ(be32(20), 1754u);
}

TEST(NotebookCover, FilesThatAreNotNotebooksGiveTheEmptyCover) {
    TempDir dir("corvane-cover-bad");
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // none: no file
        std::string cover;
    };
    // A blank title or an empty picture string becomes null, and a wrong title type costs only the
    // title. The cover goes by position: the first element gives the picture although its number
    // is 7, unlike the editing functions, which look for `n`.
    const Case cases[] = {
        {"no file", std::nullopt, kEmptyCover},
        {"empty file", "", kEmptyCover},
        {"blank file", " \n\t", kEmptyCover},
        {"not JSON", "{\"pages\":[", kEmptyCover},
        {"not UTF-8", "{\"title\":\"\xff\"}", kEmptyCover},
        {"a key given twice", R"({"pages":[],"pages":[]})", kEmptyCover},
        {"pages not a list", R"({"pages":{"n":1},"title":"  "})", kEmptyCover},
        {"title not a string", R"({"title":5,"pages":[{"png":""}]})", R"({"png":null,"svg":null,"title":null,"pages":1})"},
        {"a list, not an object", "[1,2]", kEmptyCover},
        {"first page is the first element", R"({"pages":[{"n":7,"png":"A"},{"n":1,"png":"B"}]})",
         R"({"png":"A","svg":null,"title":null,"pages":2})"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "n.htmlnote";
        // The cases share one path; removing the file first keeps a case without bytes from
        // reading what the case before it wrote.
        fs::remove(file);
        if (c.bytes) write_file(file, *c.bytes);
        EXPECT_EQ(dump_record(read_cover(file)), c.cover) << c.what;
    }
    EXPECT_EQ(dump_record(read_cover(dir.path())), kEmptyCover) << "a folder";
}

TEST(NotebookCover, OneBadStrokeGivesUpTheDrawing) {
    const std::string good = R"({"p":[[0.5,0.25],[0.5,0.5]]})";
    const std::string good_path = path_element("M620.0 438.5L620.0 877.0");
    // The 400 empty strokes use up the limit, so the good one after them is left out and nothing
    // remains to draw.
    std::string many = "[";
    for (int i = 0; i < 400; ++i) many += R"({"p":[]},)";  // skipped, but counted
    many += good + "]";

    struct Case {
        const char* what;
        std::string ink;
        std::optional<std::string> paths;  // none: no drawing
    };
    // A malformed stroke drops the whole drawing, good strokes before it included. A stroke with
    // fewer than two points is skipped before its points are looked at, so a bad point in it does
    // no harm. A bad colour, width or opacity falls back to its own default. A width of 0.002
    // gives 2.48, written as 2.5.
    const Case cases[] = {
        {"third stroke lacks p", "[" + good + "," + good + R"(,{"c":"#000000"}])", std::nullopt},
        {"p not a list", "[" + good + R"(,{"p":"0,0"}])", std::nullopt},
        {"a stroke that is no object", "[" + good + ",5]", std::nullopt},
        {"malformed point", "[" + good + R"(,{"p":[[0,0],["x",1]]}])", std::nullopt},
        {"point with one number", R"([{"p":[[0,0],[1]]}])", std::nullopt},
        {"point that is no list", R"([{"p":[[0,0],0.5]}])", std::nullopt},
        {"one-point stroke is skipped", R"([{"p":[[0.1,0.1]]},)" + good + "]", good_path},
        {"a one-point stroke skips its bad point", R"([{"p":["bad"]},)" + good + "]", good_path},
        {"further point elements are ignored", R"([{"p":[[0.5,0.25,9],[0.5,0.5,"x"]]}])", good_path},
        {"401st stroke is never drawn", many, std::nullopt},
        {"nothing drawn", R"([{"p":[]}])", std::nullopt},
        {"empty list", "[]", std::nullopt},
        {"three-digit colour", R"([{"p":[[0.5,0.25],[0.5,0.5]],"c":"#abc"}])", good_path},
        {"colour name", R"([{"p":[[0.5,0.25],[0.5,0.5]],"c":"red"}])", good_path},
        {"colour with a bad digit", R"([{"p":[[0.5,0.25],[0.5,0.5]],"c":"#12345g"}])", good_path},
        {"width and opacity not numbers", R"([{"p":[[0.5,0.25],[0.5,0.5]],"w":"2","a":"0.5"}])", good_path},
        {"width and opacity given", R"([{"p":[[0.5,0.25],[0.5,0.5]],"w":0.002,"a":0.5,"c":"#ffffff"}])",
         path_element("M620.0 438.5L620.0 877.0", "#ffffff", "2.5", "0.5")},
        {"integer opacity", R"([{"p":[[0,1],[1,0]],"a":1}])", path_element("M0.0 1754.0L1240.0 0.0")},
    };
    for (const auto& c : cases) {
        auto cover = cover_of(one_page(json::parse(c.ink)));
        if (!c.paths) {
            EXPECT_EQ(cover.svg, std::nullopt) << c.what;
        } else {
            EXPECT_EQ(cover.svg, std::string(kSvgHead) + *c.paths + "</svg>") << c.what;
        }
    }
    EXPECT_EQ(cover_of(json::parse(R"({"pages":[{"deskInk":"none"}]})")).svg, std::nullopt);
    EXPECT_EQ(cover_of(json::parse(R"({"pages":[{"n":1}]})")).svg, std::nullopt);
}

TEST(NotebookCover, CommandRunsOnTheBlockingPoolAndNeverFails) {
    commands::CommandTable table;
    register_commands(table);
    const auto* command = table.find("notebook_cover");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, commands::Mode::async);
    ASSERT_TRUE(command->sync);  // run by the dispatcher on the blocking pool

    TempDir dir("corvane-cover-cmd");
    write_file(dir / "blank.htmlnote", "");
    // Calls the handler on the test's own thread with an empty context, in place of the
    // dispatcher.
    auto call = [&](json args) { return command->sync(commands::Args("notebook_cover", std::move(args)), {}); };
    EXPECT_EQ(call({{"path", (dir / "blank.htmlnote").string()}})->dump(), kEmptyCover);
    EXPECT_EQ(call({{"path", (dir / "missing").string()}})->dump(), kEmptyCover);
    // A call without the key is refused by the argument check; a path that leads nowhere is
    // answered with the empty cover.
    EXPECT_EQ(call(json::object()).error(), "command notebook_cover missing required key path");
}

}  // namespace
}  // namespace corvane::notebook
