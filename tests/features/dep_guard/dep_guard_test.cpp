/*
 * Checks how a missing external program is reported and how programs are looked up on PATH. One
 * report struct feeds two outputs: an error string made of a prefix and JSON text, and a shell
 * event addressed to all windows. The lookup test builds small programs in a temporary folder and
 * points PATH there, so the result does not depend on what the machine has installed.
 */
#include "features/dep_guard/dep_guard.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::dep_guard {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The mode is set after the write, so the file gets exactly these permission bits whatever the
// umask is.
void make_program(const fs::path& path, unsigned mode) {
    write_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), mode);
}

TEST(DependencyMissing, ErrorTextIsThePrefixAndTheCompactReportInItsOwnKeyOrder) {
    struct Case {
        bool brew;
        std::string expected;
    };
    // The text is compared byte for byte, so key order, the lack of spaces and the unescaped
    // Korean text all matter.
    const Case cases[] = {
        {false,
         R"(DEPENDENCY_MISSING:{"dep_id":"ffmpeg","dep_label":"FFmpeg","purpose":"비디오 씬 감지","install_via":"sudo apt install ffmpeg","brew_present":false})"},
        {true,
         R"(DEPENDENCY_MISSING:{"dep_id":"ffmpeg","dep_label":"FFmpeg","purpose":"비디오 씬 감지","install_via":"sudo apt install ffmpeg","brew_present":true})"},
    };
    for (const auto& c : cases) {
        DependencyMissing report{"ffmpeg", "FFmpeg", "비디오 씬 감지", "sudo apt install ffmpeg", c.brew};
        EXPECT_EQ(to_rpc_error(report), c.expected);
    }
}

TEST(DependencyMissing, TheEventGoesToEveryWindowWithTheReport) {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ASSERT_TRUE(shell.create_window({.label = "main", .focus = false}));
    DependencyMissing report{"soffice", "LibreOffice", "PPTX → PDF 변환", "sudo apt install libreoffice-impress", false};
    emit_missing(AppHandle{&shell, nullptr}, report);
    auto events = shell.event_log();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events.front();
    EXPECT_EQ(event.name, "corvane:dependency-missing");
    EXPECT_EQ(event.target, shell::kAllWindows);
    EXPECT_EQ(event.payload, (json{{"brew_present", false},
                                   {"dep_id", "soffice"},
                                   {"dep_label", "LibreOffice"},
                                   {"install_via", "sudo apt install libreoffice-impress"},
                                   {"purpose", "PPTX → PDF 변환"}}));
    emit_missing(AppHandle{}, report);  // no shell yet: nothing, and no crash
}

TEST(FindOnPath, TakesTheFirstExecutableRegularFileInPathOrder) {
    TempDir dir("corvane-path");
    make_program(dir / "a/tool", 0644);  // not executable
    fs::create_directories(dir / "b/tool");  // a folder of that name
    make_program(dir / "c/tool", 0755);
    make_program(dir / "d/tool", 0755);
    // The doubled colon leaves an empty entry between a and b. The search has to get past a (mode
    // 0644), the empty entry and b (a folder), so c/tool is the first match and d/tool must not
    // win.
    ScopedEnv env("PATH", (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                              (dir / "d").string());
    EXPECT_EQ(find_on_path("tool"), dir / "c/tool");
    EXPECT_EQ(find_on_path("missing"), std::nullopt);
    EXPECT_EQ(find_on_path("c/tool"), std::nullopt);  // a name, never a path
    EXPECT_FALSE(brew_present());
    // PATH stays the same here, so the changed answer shows that the folders are looked at again
    // on each call.
    make_program(dir / "d/brew", 0755);
    EXPECT_TRUE(brew_present());
    env.set("PATH", std::nullopt);
    EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace corvane::dep_guard
