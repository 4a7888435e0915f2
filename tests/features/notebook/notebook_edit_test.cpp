/*
 * Checks reading a notebook file into JSON and editing it in memory: summaries, ink pictures, text
 * boxes, strokes and item removal. `read_json` is the step that touches the disk; the other
 * operations work on a `json` value, and the tests compare the resulting document or the exact
 * error text. The edits find a page by its number `n` and change it in place. A failed edit must
 * leave the document as it was, which several tests check on whole documents.
 */
#include "features/notebook/notebook_edit.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::notebook_edit {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

json doc(const char* text) { return json::parse(text); }

TEST(NotebookRead, BlankFilesAreNewDocumentsAndOthersMustParse) {
    TempDir dir("corvane-nb-read");
    const fs::path file = dir / "n.htmlnote";
    // The last one is a no-break space, two bytes in UTF-8, so blank means Unicode white space and
    // not just the ASCII kind.
    for (const char* blank : {"", "  \n\t", "\u00a0\n"}) {
        write_file(file, blank);
        auto read = read_json(file);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->dump(), R"({"kind":"htmlnote","pages":[{"n":1}],"v":1})");
    }
    write_file(file, R"({"z":1,"pages":[{"n":2,"deskInk":[]}],"a":{"y":1,"b":2}})");
    EXPECT_EQ(read_json(file)->dump(), R"({"a":{"b":2,"y":1},"pages":[{"deskInk":[],"n":2}],"z":1})");
    write_file(file, "42");
    EXPECT_EQ(*read_json(file), json(42));  // any JSON value; the page operations then fail

    write_file(file, "{\"pages\":");
    auto bad = read_json(file);
    ASSERT_FALSE(bad);
    // The text is nine characters long, so the parser runs out at column 10. Only the start is
    // compared, as the parser's own wording follows.
    EXPECT_TRUE(bad.error().starts_with("not a notebook: parse error at line 1, column 10")) << bad.error();
    // The byte 0xFE cannot occur in UTF-8. Such a file counts as a failed read and not as a parse
    // error.
    write_file(file, "{\"t\":\"\xfe\"}");
    EXPECT_EQ(read_json(file).error(), "cannot read: stream did not contain valid UTF-8");
    EXPECT_EQ(read_json(dir / "missing").error(), "cannot read: No such file or directory");
    EXPECT_EQ(read_json(dir.path()).error(), "cannot read: Is a directory");
}

TEST(NotebookSummary, ReportsEachPageByItsContent) {
    const json notebook = doc(R"({"title":"Lab","paper":"grid","pages":[
        {"n":1,"png":"AAA","deskInk":[{},{}],"items":[
            {"id":"t1","kind":"text","text":"Hello","x":0.1,"y":0.2,"w":0.5,"fs":0.03,"h":0.06},
            {"id":"img","kind":"image","src":"data:..."},
            {"kind":"text","x":"left"},
            {"id":5,"kind":"TEXT"},
            7]},
        {"n":-2,"png":"","deskInk":"no","items":{}},
        "not a page",
        {"n":3.5}
    ]})");
    // An item is a text only if its kind is exactly `text`; the rest count as images, so page one
    // has three: the image, the `TEXT` item and the bare 7. A text without an id gets an empty one
    // and a number left out becomes null, while `x` is passed on even as a string. A page number
    // of -2 or 3.5, or a page that is no object, gives 0.
    EXPECT_EQ(summarize(notebook), doc(R"({"title":"Lab","paper":"grid","pages":[
        {"n":1,"hasInk":true,"strokes":2,"images":3,"texts":[
            {"id":"t1","text":"Hello","x":0.1,"y":0.2,"w":0.5,"fs":0.03},
            {"id":"","text":"","x":"left","y":null,"w":null,"fs":null}]},
        {"n":0,"hasInk":false,"strokes":0,"images":0,"texts":[]},
        {"n":0,"hasInk":false,"strokes":0,"images":0,"texts":[]},
        {"n":0,"hasInk":false,"strokes":0,"images":0,"texts":[]}
    ]})"));
    // Comparing `json` values ignores key order, so the text itself is checked once too.
    EXPECT_EQ(summarize(notebook).dump().substr(0, 45), R"({"pages":[{"hasInk":true,"images":3,"n":1,"st)");

    EXPECT_EQ(summarize(doc(R"({"title":7,"paper":3})")), doc(R"({"title":7,"paper":"ruled","pages":[]})"));
    EXPECT_EQ(summarize(doc("[1]")), doc(R"({"title":null,"paper":"ruled","pages":[]})"));
}

TEST(NotebookPages, AreFoundByNumberNeverByPosition) {
    // Two pages share number 2 and none has number 1. The first match wins, so page 2 gives `P2`,
    // and 1 must not mean the first element.
    json notebook = doc(R"({"pages":[{"n":2,"png":"P2"},{"n":3,"png":""},{"n":2,"png":"second two"}]})");
    EXPECT_EQ(page_png(notebook, 1).error(), "no page 1");
    EXPECT_EQ(*page_png(notebook, 2), "P2");
    EXPECT_EQ(page_png(notebook, 3).error(), "page 3 has no ink");
    EXPECT_EQ(set_text(notebook, 1, {.text = "x"}).error(), "no page 1");
    EXPECT_EQ(remove_item(notebook, 1, "a").error(), "no page 1");
    EXPECT_EQ(set_strokes(notebook, 1, json::array()).error(), "no page 1");
    for (const char* text : {R"({"pages":"x"})", R"({"pages":[]})", "{}", "[]", R"({"pages":[{"n":"1"}]})"}) {
        json other = doc(text);
        EXPECT_EQ(page_png(other, 1).error(), "no page 1") << text;
    }
    json no_pages = doc(R"({"pages":{}})");
    EXPECT_EQ(pages_mut(no_pages).error(), "notebook has no pages");
    auto pages = pages_mut(notebook);
    ASSERT_TRUE(pages);
    EXPECT_EQ((*pages)->size(), 3u);
}

TEST(NotebookText, AddsBoxesWithFreshIdsAndUpdatesOnlyWhatIsGiven) {
    json notebook = doc(R"({"pages":[{"n":4,"items":[{"id":"a","kind":"image"},{"id":"b"}]},{"n":5,"items":"bad"}]})");
    auto id = set_text(notebook, 4, {.text = "note"});
    ASSERT_TRUE(id) << id.error();
    // The id joins the page number and the item count plus one: page 4 held two items, hence 3.
    // The image and the item without a kind count too.
    EXPECT_EQ(*id, "ai-4-3");
    EXPECT_EQ(notebook["pages"][0]["items"][2],
              doc(R"({"id":"ai-4-3","kind":"text","text":"note","x":0.1,"y":0.1,"w":0.6,"h":0.06,"fs":0.032})"));

    // A page whose items are not a list gets a fresh list.
    EXPECT_EQ(*set_text(notebook, 5, {.text = "t", .x = 0.5, .fs = 0.05}), "ai-5-1");
    EXPECT_EQ(notebook["pages"][1]["items"],
              doc(R"([{"id":"ai-5-1","kind":"text","text":"t","x":0.5,"y":0.1,"w":0.6,"h":0.06,"fs":0.05}])"));

    // After a removal the count names a surviving box: the new id skips past it.
    ASSERT_TRUE(remove_item(notebook, 4, "a"));
    // Two items are left, `b` and `ai-4-3`, so the count suggests 3 again; that id is taken and 4
    // is used.
    EXPECT_EQ(*set_text(notebook, 4, {.text = "later"}), "ai-4-4");
    // A reused id would be costly here: removal drops each item that carries it, the earlier box
    // included.
    ASSERT_TRUE(remove_item(notebook, 4, "ai-4-4"));
    EXPECT_EQ(notebook["pages"][0]["items"].size(), 2u);
    EXPECT_EQ(notebook["pages"][0]["items"][1]["text"], "note") << "the earlier box survives";

    // Updating changes the text and only the numbers given.
    EXPECT_EQ(*set_text(notebook, 4, {.id = "ai-4-3", .text = "edited", .y = 0.7}), "ai-4-3");
    EXPECT_EQ(notebook["pages"][0]["items"][1],
              doc(R"({"id":"ai-4-3","kind":"text","text":"edited","x":0.1,"y":0.7,"w":0.6,"h":0.06,"fs":0.032})"));

    const json before = notebook;
    // An unknown id is an error and does not add a box; leaving the id out is what adds one.
    EXPECT_EQ(set_text(notebook, 4, {.id = "nope", .text = "x"}).error(), "no item nope on page 4");
    // With an id given, `items` that is no list stays as it is; adding a box is what replaces it.
    json bad_items = doc(R"({"pages":[{"n":1,"items":7}]})");
    EXPECT_EQ(set_text(bad_items, 1, {.id = "x", .text = "x"}).error(), "no item x on page 1");
    EXPECT_EQ(bad_items, doc(R"({"pages":[{"n":1,"items":7}]})")) << "a failed edit changes nothing";
    EXPECT_EQ(notebook, before);
}

TEST(NotebookText, EmptyFileGetsABoxOnPageOne) {
    TempDir dir("corvane-nb-empty");
    write_file(dir / "n.htmlnote", "");
    json notebook = *read_json(dir / "n.htmlnote");
    EXPECT_EQ(*set_text(notebook, 1, {.text = "first"}), "ai-1-1");
    EXPECT_EQ(notebook.dump(),
              R"({"kind":"htmlnote","pages":[{"items":[{"fs":0.032,"h":0.06,"id":"ai-1-1","kind":"text","text":"first","w":0.6,"x":0.1,"y":0.1}],"n":1}],"v":1})");
}

TEST(NotebookStrokes, AreCheckedWholeBeforeTheyReplaceThePage) {
    const char* original = R"({"pages":[{"n":1,"png":"old","deskInk":[{"p":[[0,0]]}]}]})";
    struct Case {
        const char* strokes;
        std::string error;
    };
    // Strokes are checked in order and the first failure is reported: in the last case the empty
    // second stroke hides the missing `p` of the third. A point must have exactly two numbers, so
    // three are refused as well as one.
    const Case cases[] = {
        {R"({"p":[]})", "strokes must be a list"},
        {R"([{"p":[[0,0]]},{"c":"#000000"}])", "a stroke needs `p`"},
        {R"([5])", "a stroke needs `p`"},
        {R"([{"p":{}}])", "a stroke needs `p`"},
        {R"([{"p":[]}])", "a stroke needs at least one point"},
        {R"([{"p":[[0,0,0]]}])", "each point is [x, y] as fractions of the page"},
        {R"([{"p":[[0]]}])", "each point is [x, y] as fractions of the page"},
        {R"([{"p":[["0",1]]}])", "each point is [x, y] as fractions of the page"},
        {R"([{"p":[[0,0]]},{"p":[]},{"q":1}])", "a stroke needs at least one point"},  // the first failure
    };
    for (const auto& c : cases) {
        json notebook = doc(original);
        EXPECT_EQ(set_strokes(notebook, 1, doc(c.strokes)).error(), c.error) << c.strokes;
        EXPECT_EQ(notebook, doc(original)) << c.strokes;
    }
    json notebook = doc(original);
    // Stored unchanged, values outside 0..1 and single points included; the picture stays.
    const json strokes = doc(R"([{"p":[[1.5,-0.2]],"c":"#ff0000","w":0.01,"extra":{"k":1}},{"p":[[0,0],[1,1]]}])");
    EXPECT_EQ(*set_strokes(notebook, 1, strokes), 2u);
    EXPECT_EQ(notebook["pages"][0]["deskInk"], strokes);
    EXPECT_EQ(notebook["pages"][0]["png"], "old");
    // An empty list erases the `deskInk` key and does not store an empty list.
    EXPECT_EQ(*set_strokes(notebook, 1, json::array()), 0u);
    EXPECT_FALSE(notebook["pages"][0].contains("deskInk"));
}

TEST(NotebookItems, RemovalTakesEveryItemWithTheId) {
    json notebook = doc(R"({"pages":[{"n":1,"items":[{"id":"x"},{"id":"y"},{"id":"x","kind":"text"},{"id":1}]},
                                      {"n":2},{"n":3,"items":{}}]})");
    EXPECT_EQ(remove_item(notebook, 2, "x").error(), "page 2 has no objects");
    EXPECT_EQ(remove_item(notebook, 3, "x").error(), "page 3 has no objects");
    EXPECT_EQ(remove_item(notebook, 1, "1").error(), "no item 1 on page 1");  // ids are strings
    const json before = notebook;
    EXPECT_EQ(remove_item(notebook, 1, "z").error(), "no item z on page 1");
    EXPECT_EQ(notebook, before);
    ASSERT_TRUE(remove_item(notebook, 1, "x"));
    // Both `x` items are gone, with or without a kind, and the others keep their order.
    EXPECT_EQ(notebook["pages"][0]["items"], doc(R"([{"id":"y"},{"id":1}])"));
}

}  // namespace
}  // namespace corvane::notebook_edit
