#include "app/config.h"

#include "app/window_icon.h"
#include "tests/support/source_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace corvane::app {
namespace {

// The address space the process uses now, in bytes.
size_t mapped_bytes() {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ConfigThread, AThreadThatCannotBeCreatedEndsStartUp) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Room for a little more than the process already maps, far less than an 8 MiB stack.
    auto no_room_for_the_stack = [] {
        const rlim_t limit = mapped_bytes() + (1u << 20);
        rlimit lim{limit, limit};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
        create_config_on_large_stack();
        std::_Exit(0);
    };
    EXPECT_EXIT(no_room_for_the_stack(), ::testing::ExitedWithCode(101),
                "corvane: unable to create thread with 8MiB stack: [A-Za-z]");
}

TEST(ConfigThread, BuildsTheConfiguration) {
    auto config = create_config_on_large_stack();
    ASSERT_EQ(config.windows.size(), 1u);
    EXPECT_EQ(config.windows[0].label, "main");
}

TEST(WindowIcon, ThirtyTwoSquareRgbaFromTheShippedPicture) {
    const auto config = make_builtin_config();
    const auto& icon = config.window_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Opaque in the middle, see-through in the corner the rounded square leaves out.
    auto alpha = [&](int x, int y) { return static_cast<unsigned char>(icon.rgba[(y * 32 + x) * 4 + 3]); };
    EXPECT_EQ(alpha(16, 16), 255);
    EXPECT_EQ(alpha(0, 0), 0);

    // The picture compiled in is the one in resources/, byte for byte.
    std::ifstream file(corvane::testing::source_dir() / "resources/icons/32x32.png", std::ios::binary);
    const std::string shipped{std::istreambuf_iterator<char>(file), {}};
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(window_icon_png(), shipped);
}

}  // namespace
}  // namespace corvane::app
