#include "features/terminal/buffers.h"
#include "tests/features/terminal/terminal_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::terminal {
namespace {

class TerminalBuffers : public ::testing::Test {
protected:
    void SetUp() override { root_ = testing_support::make_temp_dir(); }
    void TearDown() override { fs::remove_all(root_); }
    std::string ws() const { return root_.string(); }
    fs::path file(const std::string& key) const { return root_ / ".corvane" / "terminal-buffers" / (key + ".ans"); }
    fs::path root_;
};

TEST_F(TerminalBuffers, SaveLoadAndClearRoundTrip) {
    ASSERT_TRUE(terminal_buffer_save(ws(), "3", "\x1b[1mbold\x1b[0m caf\xc3\xa9"));
    EXPECT_TRUE(fs::is_regular_file(file("3")));
    EXPECT_FALSE(fs::exists(root_ / ".corvane" / "terminal-buffers" / "3.ans.tmp"));
    EXPECT_EQ(terminal_buffer_load(ws(), "3").value(), "\x1b[1mbold\x1b[0m caf\xc3\xa9");
    EXPECT_EQ(terminal_buffer_load(ws(), "4").value(), std::nullopt);
    terminal_buffer_clear(ws(), "3");
    terminal_buffer_clear(ws(), "3");
    EXPECT_EQ(terminal_buffer_load(ws(), "3").value(), std::nullopt);
}

TEST_F(TerminalBuffers, InvalidKeysAndRootsDoNothing) {
    for (const char* key : {"", "a/b", "a\\b", "..", "x..y"}) {
        EXPECT_TRUE(terminal_buffer_save(ws(), key, "data")) << key;
        EXPECT_EQ(terminal_buffer_load(ws(), key).value(), std::nullopt) << key;
    }
    EXPECT_FALSE(fs::exists(root_ / ".corvane"));
    EXPECT_TRUE(terminal_buffer_save((root_ / "missing").string(), "1", "data"));
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(TerminalBuffers, LargeSnapshotsKeepTheirTailFromACharacterBoundary) {
    std::string exact(kBufferLimit, 'a');
    EXPECT_EQ(buffer_tail(exact).size(), kBufferLimit);
    std::string one_more = "b" + exact;
    EXPECT_EQ(buffer_tail(one_more), exact);
    // 600,000 bytes of three-byte characters: the cut lands inside one and moves past it.
    std::string wide;
    while (wide.size() < 600'000) wide += "\xe2\x82\xac";
    ASSERT_TRUE(terminal_buffer_save(ws(), "0", wide));
    std::string kept = terminal_buffer_load(ws(), "0").value().value();
    EXPECT_LE(kept.size(), kBufferLimit);
    EXPECT_EQ(kept.size() % 3, 0u);
    EXPECT_EQ(kept.substr(0, 3), "\xe2\x82\xac");
    EXPECT_EQ(kept, wide.substr(wide.size() - kept.size()));
}

TEST_F(TerminalBuffers, NonUtf8FileFailsToLoad) {
    ASSERT_TRUE(terminal_buffer_save(ws(), "1", "ok"));
    std::ofstream(file("1"), std::ios::binary) << "\xff\xfe";
    auto loaded = terminal_buffer_load(ws(), "1");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("read buffer: ")) << loaded.error();
}

TEST_F(TerminalBuffers, FailedSaveKeepsTheOlderSnapshot) {
    ASSERT_TRUE(terminal_buffer_save(ws(), "2", "old"));
    // The temporary file's place is taken by a folder: writing it fails.
    fs::create_directories(root_ / ".corvane" / "terminal-buffers" / "2.ans.tmp");
    auto saved = terminal_buffer_save(ws(), "2", "new");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("write tmp: ")) << saved.error();
    EXPECT_EQ(terminal_buffer_load(ws(), "2").value(), "old");
}

}  // namespace
}  // namespace corvane::terminal
