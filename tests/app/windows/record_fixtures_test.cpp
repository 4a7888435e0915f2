// The window module's files, as earlier builds wrote them, read and written back: the bytes must
// come out exactly as they did.
#include "app/windows/layouts.h"
#include "app/windows/recent.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvane::app::windows {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return corvane::testing::source_dir() / "tests/data/records" / name; }

// Binary mode keeps line endings as stored. A file that cannot be opened yields an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A missing fixture counts as a difference. The actual bytes are saved in the temp folder for
// comparison, and the failure does not stop the test.
void expect_bytes(const std::string& name, const std::string& actual) {
    const auto expected_file = fixture(name + ".out");
    if (!fs::exists(expected_file) || read_text(expected_file) != actual) {
        auto dump = fs::temp_directory_path() / ("corvane-fixture-" + name + ".out");
        // The unnamed stream closes at the end of this statement, so the dump is complete before
        // the message points to it.
        std::ofstream(dump, std::ios::binary) << actual;
        ADD_FAILURE() << name << ": bytes differ from the fixture; actual output in " << dump;
    }
}

TEST(WindowRecordFixtures, LayoutsWriteBackByteForByte) {
    auto file = parse_window_layouts(read_text(fixture("window-layouts.json")));
    ASSERT_TRUE(file) << file.error();
    expect_bytes("window-layouts.json", serialize_window_layouts(*file));
}

TEST(WindowRecordFixtures, RecentListWritesBackByteForByte) {
    corvane::testing::TempHome home{"corvane-recent-fixture"};
    fs::create_directories(home / ".corvane");
    // Works on a copy, because the write below replaces the file it has read.
    fs::copy_file(fixture("recent.json"), home / ".corvane" / "recent.json");
    auto entries = recent_workspaces_read();
    // Reading answers a malformed file with an empty list; the count exposes that here, ahead of
    // the byte comparison.
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_TRUE(recent_workspaces_write(entries));
    expect_bytes("recent.json", read_text(home / ".corvane" / "recent.json"));
}

}  // namespace
}  // namespace corvane::app::windows
