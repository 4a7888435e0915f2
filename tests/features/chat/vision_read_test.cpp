#include "features/chat/vision_read.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::chat {
namespace {

TEST(ScanSidecar, SitsBesideTheImageUnderItsStem) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/docs/page 1.png", "/docs/page 1.scan.md"},
        {"/docs/archive.tar.jpg", "/docs/archive.tar.scan.md"},
        {"photo.jpeg", "./photo.scan.md"},
        {"/docs/.hidden", "/docs/.hidden.scan.md"},
        {"/docs/", "/docs/scan.scan.md"},
    };
    for (auto [image, sidecar] : cases) EXPECT_EQ(scan_sidecar_for(image).string(), sidecar) << image;
}

TEST(VisionRead, AMissingImageIsNamedBeforeAnythingRuns) {
    corvane::testing::TempDir dir;
    std::vector<std::string> lines;
    for (const std::string& path : {(dir / "none.png").string(), dir.path().string()}) {
        auto answer = vision_read_core({path, "openai", "http://127.0.0.1:9/v1", "m", std::nullopt, std::nullopt,
                                        std::nullopt},
                                       [&](const std::string& line) { lines.push_back(line); });
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "image not found: " + path);
    }
    EXPECT_TRUE(lines.empty());
}

TEST(VisionRead, TheCliPromptNamesTheImageInTheWorkingFolder) {
    std::string prompt = vision_cli_prompt("scan 1.png");
    const std::string tail =
        "\n\n---\n작업 폴더의 이미지 파일 `./scan 1.png` 을 Read 도구로 열어 읽고, 위 형식으로 정리하세요. 마크다운 본문만 출력하세요.";
    ASSERT_GT(prompt.size(), tail.size());
    EXPECT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
}

}  // namespace
}  // namespace corvane::chat
