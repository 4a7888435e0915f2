#include "features/doc_crop/doc_crop.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::doc_crop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A stand-in helper: a shell script that does what `body` says with $1 (the photo) and $2 (the
// output).
fs::path fake_helper(const fs::path& dir, const std::string& body) {
    fs::path script = dir / "corvane-doc-crop";
    write_file(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

TEST(CropDocument, ThePhotoIsReplacedOnlyAfterTheHelperSaysCropped) {
    struct Case {
        const char* what;
        std::string helper;
        std::optional<std::string> answer;
        std::string photo_after;
    };
    const Case cases[] = {
            {"cropped", "printf 'jpeg' > \"$2\"; echo cropped", "cropped", "jpeg"},
            {"a failed step with its fallback copy", "cp \"$1\" \"$2\"; echo '  no-document  '", "no-document", "photo"},
            {"cropped said, but no file written", "echo cropped", "cropped", "photo"},
            {"a crash after writing part of a file", "printf 'half' > \"$2\"; kill -SEGV $$", "", "photo"},
            {"a file written without the word", "printf 'jpeg' > \"$2\"", "", "photo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path photo = dir.path() / "scan.jpg";
        write_file(photo, "photo");
        auto answer = crop_document(photo, fake_helper(dir.path(), c.helper));
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(read_file(photo), c.photo_after);
        EXPECT_FALSE(fs::exists(dir.path() / "scan.jpg.crop.tmp.jpg")) << "the helper's output never stays";
    }
}

TEST(CropDocument, WithoutTheHelperThePhotoStaysAndTheAnswerIsNull) {
    TempDir dir;
    fs::path photo = dir.path() / "scan.jpg";
    write_file(photo, "photo");
    EXPECT_EQ(crop_document(photo, std::nullopt), std::nullopt);
    EXPECT_EQ(crop_document(photo, dir.path() / "no-such-helper"), std::nullopt);
    EXPECT_EQ(read_file(photo), "photo");
}

}  // namespace
}  // namespace corvane::doc_crop
