/*
 * Table-driven checks of how a file name becomes a kind such as "md" or "archive", how its
 * extension is cut out, and which extensions count as video. The first two ignore ASCII case,
 * while the video check expects lower-case input.
 */
#include "features/files/file_types.h"

#include <gtest/gtest.h>

namespace corvane::files {
namespace {

TEST(FileTypeForName, ChoosesTheKindByLowerCasedExtension) {
    struct Case {
        std::string_view name, kind;
    };
    // Only the part after the last dot decides, and it must match as a whole: archive.tar.gz goes
    // by "gz", a.MD.bak by "bak", and page.htmlnote is not taken for html. Older and newer office
    // extensions share a kind, so "doc" gives "docx". Bytes that are not valid UTF-8 fall to
    // "other".
    const Case cases[] = {
        {"notes.md", "md"},          {"README.markdown", "md"},   {"index.HTM", "html"},
        {"page.html", "html"},       {"paper.pdf", "pdf"},        {"letter.doc", "docx"},
        {"letter.docx", "docx"},     {"sheet.XLS", "xlsx"},       {"sheet.xlsx", "xlsx"},
        {"slides.PPT", "pptx"},      {"deck.pptx", "pptx"},       {"PHOTO.JPG", "image"},
        {"a.png", "image"},          {"a.jpeg", "image"},         {"a.gif", "image"},
        {"a.svg", "image"},          {"a.webp", "image"},         {"clip.mp4", "video"},
        {"clip.MOV", "video"},       {"clip.m4v", "video"},       {"clip.mkv", "video"},
        {"clip.avi", "video"},       {"clip.flv", "video"},       {"clip.wmv", "video"},
        {"clip.webm", "video"},      {"app.js", "code"},          {"app.ts", "code"},
        {"site.css", "code"},        {"data.json", "code"},       {"config.yml", "code"},
        {"config.yaml", "code"},     {"Cargo.toml", "code"},      {"a.txt", "text"},
        {"run.log", "text"},         {"t.csv", "text"},           {"archive.tar.gz", "archive"},
        {"a.zip", "archive"},        {"a.tar", "archive"},        {"a.tgz", "archive"},
        {"a.bz2", "archive"},        {"a.xz", "archive"},         {"a.zst", "archive"},
        {"a.7z", "archive"},         {"a.rar", "archive"},        {"page.htmlnote", "notebook"},
        // Everything else is "other".
        {"Makefile", "other"},       {"song.mp3", "other"},       {"memo.m4a", "other"},
        {"trailing.", "other"},      {".bashrc", "other"},        {"x.\xFF\xFE", "other"},
        {"a.MD.bak", "other"},       {"a.mdx", "other"},          {"", "other"},
        // Only ASCII letters are lower-cased, so a look-alike never names a kind.
        {"a.\xC3\x9C" "d", "other"},
        {".env.md", "md"},  // a dot-name with a second "." has an extension
    };
    for (const auto& c : cases) EXPECT_EQ(file_type_for_name(c.name), c.kind) << c.name;
}

TEST(ExtensionOf, TakesTheTextAfterTheLastDot) {
    struct Case {
        std::string_view name, extension;
    };
    // A leading dot alone starts no extension, so .bashrc has none, while .a.B is cut at its
    // second dot and gives "b". In "Ä.ÄB" only the B is lowered; the non-ASCII letter is kept as
    // it is.
    const Case cases[] = {
        {"a.tar.GZ", "gz"}, {".bashrc", ""}, {".a.B", "b"}, {"x.", ""}, {"noext", ""}, {"..", ""}, {"Ä.ÄB", "Äb"},
    };
    for (const auto& c : cases) EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
}

// Callers must lower the case first and leave out the dot; extension_of returns that form. Its
// empty result for a name without an extension is not a video.
TEST(IsVideoExtension, TakesLowerCaseExtensionsOnly) {
    EXPECT_TRUE(is_video_extension("mp4"));
    EXPECT_TRUE(is_video_extension("webm"));
    EXPECT_FALSE(is_video_extension("MP4"));
    EXPECT_FALSE(is_video_extension("mp3"));
    EXPECT_FALSE(is_video_extension(""));
}

}  // namespace
}  // namespace corvane::files
