#include "features/sketch_state/sketch_state.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::sketch_state {
namespace {

using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

struct HeldSketch {
    explicit HeldSketch(std::string png) { set_current_png(std::move(png)); }
    ~HeldSketch() { clear_current_png(); }
};

TEST(SketchState, SavesTheHeldSketchUnderItsNameAndReplacesAnOlderOne) {
    TempDir root("sketch");
    HeldSketch held("first");
    auto saved = save_to_workspace(root.path().string(), "sitemap-2");
    ASSERT_TRUE(saved) << saved.error();
    const auto file = root.path() / ".corvane" / "sketches" / "sitemap-2.png";
    EXPECT_EQ(*saved, file.string());
    EXPECT_EQ(read_file(file), "first");

    set_current_png("second");
    ASSERT_TRUE(save_to_workspace(root.path().string(), "sitemap-2"));
    EXPECT_EQ(read_file(file), "second");
    ASSERT_TRUE(save_to_workspace(root.path().string(), "Arch_2"));  // upper case passes
    // Nothing but the two files: no temporary left behind.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) count += entry.is_regular_file();
    EXPECT_EQ(count, 2);
}

TEST(SketchState, RefusesBadNamesFirstThenAMissingSketch) {
    TempDir root("sketch");
    clear_current_png();
    struct Case { std::string name, shown; };
    const Case cases[] = {
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"../x", "\"../x\""},
        {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"tab\there\n", R"("tab\there\n")"},
        {"é", "\"é\""},
    };
    for (const auto& c : cases) {
        auto saved = save_to_workspace(root.path().string(), c.name);
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error(), "invalid sketch name: must match [a-zA-Z0-9_-]{1,64} (got " + c.shown + ")");
    }
    auto missing = save_to_workspace(root.path().string(), std::string(64, 'z'));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no current sketch");
    EXPECT_FALSE(std::filesystem::exists(root.path() / ".corvane"));
}

TEST(SketchState, AFolderThatCannotBeMadeWritesNothing) {
    TempDir root("sketch");
    HeldSketch held("png");
    write_file(root.path() / ".corvane", "a file where the folder should be");
    auto saved = save_to_workspace(root.path().string(), "x");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("mkdir: ", 0), 0u) << saved.error();
}

TEST(SketchState, ClearForgetsAndReadingGivesACopy) {
    EXPECT_FALSE(get_current_png());
    set_current_png("bytes");
    auto copy = get_current_png();
    clear_current_png();
    EXPECT_EQ(copy, "bytes");
    EXPECT_FALSE(get_current_png());
    clear_current_png();  // nothing held: still fine
}

}  // namespace
}  // namespace corvane::sketch_state
