/*
 * Tests where a video's edit recipe is kept, what bytes a save writes and which files a load
 * accepts. The expected text comes from running Python's json module on the same input, so the C++
 * writer is held to a second implementation and not to a copy of its own output. Recipes are
 * mostly built from JSON text through the strict parser and the recipe reader, then saved and read
 * back from a temporary folder. The path rule ties the tests together, since save and load are
 * given a video path and find the JSON file from it.
 */
#include "features/video/recipe.h"

#include "core/json_strict.h"
#include "core/process.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::video {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so cannot be
// used in a function that returns one. If the text parses but is not a valid recipe, the failure
// is recorded and an empty recipe comes back, so the calling test goes on.
EditRecipe recipe_from(std::string_view text) {
    auto value = parse_strict(text);
    EXPECT_TRUE(value) << value.error();
    auto recipe = read_edit_recipe(*value);
    EXPECT_TRUE(recipe) << recipe.error();
    return recipe ? *recipe : EditRecipe{};
}

TEST(RecipePath, BesideTheVideoAndSharedAcrossExtensions) {
    struct Case {
        fs::path video;
        std::optional<fs::path> recipe;
    };
    // Just the last extension is dropped: "my clip.v2.mp4" keeps its inner dot and becomes "my
    // clip.v2.json". A relative video gives a relative recipe path. Paths without a file name, and
    // names that are not valid UTF-8, have no recipe at all.
    const Case cases[] = {
        {"/v/clip.mp4", fs::path("/v/.corvane/edits/clip.json")},
        {"/v/clip.mov", fs::path("/v/.corvane/edits/clip.json")},
        {"/v/clip", fs::path("/v/.corvane/edits/clip.json")},
        {"/v/my clip.v2.mp4", fs::path("/v/.corvane/edits/my clip.v2.json")},
        {"clip.mp4", fs::path(".corvane/edits/clip.json")},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"/v/\xff\xfe.mp4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(recipe_path(c.video), c.recipe) << c.video;
}

// The file is what Python's json.dumps(value, indent=2, ensure_ascii=False) writes for the same
// recipe with the card keys in their fixed order and every "params" object sorted.
TEST(RecipeFile, MatchesThePythonDumpByteForByte) {
    TempDir dir;
    // The input is deliberately untidy: "kind" comes before "id", the params keys are unsorted at
    // two levels, c2 has no params, and "extra" is not part of a recipe. The numbers and strings
    // cover forms where two JSON writers could differ, such as 2.0 against 2, 1e21, accented text
    // and a control character.
    const std::string sent = R"({"cards":[
        {"kind":"cut","id":"c1","params":{"start":2,"end":4.5,"note":"été ✂","z":[],"a":{"y":1,"x":0.1}}},
        {"id":"c2","kind":"fade","enabled":false},
        {"id":"c3","kind":"speed","params":{"factor":1e21,"list":[1,2.0,{"b":null,"a":true}]}},
        {"id":"c4","kind":"ai","params":{"script":"print(\"hi\")\n\ttab\u0001"}}
    ],"source":"/v/clip.mp4","extra":"dropped"})";
    const fs::path video = dir.path() / "clip.mp4";
    // The clip itself is never created, so saving needs just its path. The recipe's "source" names
    // another folder, which shows that the file's place follows the path argument and not the
    // recipe's content.
    ASSERT_TRUE(recipe_save(video, recipe_from(sent)));
    const fs::path file = dir.path() / ".corvane/edits/clip.json";
    const std::string written = read_file(file);

    write_file(dir.path() / "sent.json", sent);
    ProcessOptions oracle;
    // The script sorts dictionaries at any depth but leaves list order alone, since list order is
    // data. It also fills in the defaults the C++ side must write out: a missing "enabled" becomes
    // true and missing params become null. With -c, sys.argv[1] is the first argument after the
    // script, here sent.json.
    oracle.argv = {"/usr/bin/python3", "-c", R"(import json, sys
def sort(v):
    if isinstance(v, dict): return {k: sort(v[k]) for k in sorted(v)}
    if isinstance(v, list): return [sort(x) for x in v]
    return v
d = json.load(open(sys.argv[1], encoding="utf-8"))
cards = [{"id": c["id"], "kind": c["kind"], "enabled": c.get("enabled", True), "params": sort(c.get("params"))} for c in d.get("cards", [])]
sys.stdout.write(json.dumps({"source": d["source"], "cards": cards}, indent=2, ensure_ascii=False)))",
                   (dir.path() / "sent.json").string()};
    auto expected = run_process(oracle);
    // The message tells the two ways to fail apart: a process that could not be run gives its own
    // error, one that ran and failed gives its stderr.
    ASSERT_TRUE(expected && expected->success()) << (expected ? expected->err : expected.error());
    EXPECT_EQ(written, expected->out);

    // Saving again gives the same bytes, and the file loads back for another extension.
    ASSERT_TRUE(recipe_save(video, recipe_from(sent)));
    EXPECT_EQ(read_file(file), written);
    auto loaded = recipe_load(dir.path() / "clip.mov");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->cards.size(), 4u);
    EXPECT_FALSE(loaded->cards[1].enabled);
    EXPECT_TRUE(loaded->cards[1].params.is_null());
    EXPECT_TRUE(loaded->cards[0].params["start"].is_number_integer()) << "integers stay integers";
}

TEST(RecipeFile, EmptyCardListAndDefaults) {
    TempDir dir;
    const fs::path video = dir.path() / "a.mp4";
    ASSERT_TRUE(recipe_save(video, recipe_from(R"({"source":"a.mp4"})")));
    // An empty list stays on one line as [] even with indentation, and the file ends without a
    // newline, as json.dumps leaves it.
    EXPECT_EQ(read_file(dir.path() / ".corvane/edits/a.json"), "{\n  \"source\": \"a.mp4\",\n  \"cards\": []\n}");
}

TEST(RecipeLoad, AnythingUnreadableIsNull) {
    TempDir dir;
    const fs::path video = dir.path() / "clip.mp4";
    const fs::path file = dir.path() / ".corvane/edits/clip.json";
    EXPECT_FALSE(recipe_load(video)) << "no file";
    // No save has run yet, so the folders must be made by hand before a file can be placed there.
    fs::create_directories(file.parent_path());
    struct Case {
        std::string text;
        bool loads;
    };
    const Case cases[] = {
        {R"({"source":"s"})", true},                                 // cards absent: none
        {R"({"source":"s","cards":[{"id":"a","kind":"x"}]})", true},  // enabled and params default
        {"{}", false},                                               // source is required
        {R"({"source":"s","cards":[{"kind":"x"}]})", false},          // a card without id
        {R"({"source":"s","cards":[{"id":"a"}]})", false},            // a card without kind
        {R"({"source":"s","cards":[{"id":"a","kind":"x","enabled":"yes"}]})", false},
        {R"({"source":"s","source":"t"})", false},                    // a repeated key
        {"{\"source\":\"s\"", false},                                 // cut short
        {"\xff\xfe", false},
        {"", false},
    };
    // The cases share one path, so each write replaces the text of the case before it.
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto loaded = recipe_load(video);
        EXPECT_EQ(loaded.has_value(), c.loads) << c.text;
        // Applies to the one accepted case that has a card, which gives neither "enabled" nor
        // "params" and so must load as true and null.
        if (loaded && !loaded->cards.empty()) {
            EXPECT_TRUE(loaded->cards[0].enabled);
            EXPECT_TRUE(loaded->cards[0].params.is_null());
        }
    }
    // A damaged file is simply replaced by the next save.
    write_file(file, "{broken");
    ASSERT_TRUE(recipe_save(video, recipe_from(R"({"source":"s","cards":[]})")));
    EXPECT_TRUE(recipe_load(video));
}

TEST(RecipeSave, ReportsWhereItFailed) {
    EXPECT_EQ(recipe_save("", EditRecipe{}).error(), "bad source path");
    EXPECT_EQ(recipe_save("/v/\xff.mp4", EditRecipe{}).error(), "bad source path");
    // The folders are made here and the saves run where permissions apply (as an unprivileged
    // user when the tests run as root).
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    // Each folder stops the save at a different step. In "locked" the .corvane folder cannot be
    // created. In "open" the whole folder chain exists already, so the save gets past that step
    // and fails when it writes into the read-only edits folder.
    const fs::path locked = dir.path() / "locked";
    const fs::path open = dir.path() / "open";
    fs::create_directories(locked);
    fs::create_directories(open / ".corvane/edits");
    ::chmod(locked.c_str(), 0555);
    ::chmod(open.c_str(), 0777);
    ::chmod((open / ".corvane").c_str(), 0777);
    ::chmod((open / ".corvane/edits").c_str(), 0555);
    // The callback hands back a single string, so both outcomes are joined by a newline and split
    // again below. A save that wrongly succeeds appears as "saved" and fails the prefix checks.
    const std::string outcome = corvane::testing::run_unprivileged([&] {
        auto no_dir = recipe_save(locked / "clip.mp4", EditRecipe{"s", {}});
        auto no_write = recipe_save(open / "clip.mp4", EditRecipe{"s", {}});
        return (no_dir ? std::string("saved") : no_dir.error()) + "\n" + (no_write ? std::string("saved") : no_write.error());
    });
    const auto newline = outcome.find('\n');
    ASSERT_NE(newline, std::string::npos) << outcome;
    const std::string no_dir = outcome.substr(0, newline), no_write = outcome.substr(newline + 1);
    EXPECT_TRUE(no_dir.starts_with("mkdir: ")) << no_dir;
    EXPECT_NE(no_dir.find("Permission denied"), std::string::npos) << no_dir;
    EXPECT_TRUE(no_write.starts_with("write: ")) << no_write;
    EXPECT_NE(no_write.find("Permission denied"), std::string::npos) << no_write;
    // A failed write must not leave a recipe behind, not even an empty one.
    EXPECT_FALSE(fs::exists(open / ".corvane/edits/clip.json"));
}

}  // namespace
}  // namespace corvane::video
