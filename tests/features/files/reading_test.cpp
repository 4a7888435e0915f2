/*
 * Checks how file contents are turned into text or base64, and how the failures are worded. Full
 * reads first resolve file URLs, then apply a size limit; text reads also decode by byte order
 * mark and refuse files that look binary. Reads of only the beginning take the path literally and
 * must not show a character that the byte limit cut in half. Each test writes the exact bytes it
 * needs into a temporary folder and compares the whole answer.
 */
#include "features/files/reading.h"

#include "core/text.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

// A temporary folder that makes the files to read and answers their paths.
class ReadingDir : public corvane::testing::TempDir {
public:
    ReadingDir() : TempDir("corvane-read") {}
    // Writes by length, so NUL bytes inside the data are kept. A second call with the same name
    // replaces the contents, which the tests use to run many cases through one file.
    std::string write(const std::string& name, std::string_view bytes) const {
        fs::path p = path() / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    // A file of `size` bytes that takes no disk space.
    std::string sparse(const std::string& name, off_t size) const {
        std::string p = (path() / name).string();
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only the length is set and nothing is written, so a file above the read limit costs next
        // to nothing. The gap reads back as NUL bytes.
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return p;
    }
};

// The offset must be below the size, since the byte is set without a range check.
std::string with_nul_at(size_t offset, size_t size) {
    std::string bytes(size, 'x');
    bytes[offset] = '\0';
    return bytes;
}

TEST(ReadFileText, DecodesByByteOrderMark) {
    ReadingDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::string text;
    };
    const std::string kFFFD = "\xEF\xBF\xBD";
    // Literals that contain NUL are given with their length, or they would end at the first one.
    // UTF-16 text is full of NUL bytes and still accepted, so its mark has to be recognised before
    // the binary check. That check covers the first 8192 bytes: a NUL at offset 8192 is the first
    // to pass. A lone FE is half a mark and is read as an invalid byte. Some literals are split
    // because a following "b" or "a" would be taken as part of the hex escape.
    const Case cases[] = {
        {"plain.md", "# Title\nbody\n", "# Title\nbody\n"},
        {"empty.txt", "", ""},
        {"bom8.txt", "\xEF\xBB\xBFhi \xC3\xA9", "hi \xC3\xA9"},
        {"bom8-only.txt", "\xEF\xBB\xBF", ""},
        {"invalid.txt", "a\xFF" "b\xC3", "a" + kFFFD + "b" + kFFFD},
        // "hé" little-endian plus one stray byte: the mark and the odd byte are dropped.
        {"le-odd.txt", std::string("\xFF\xFEh\0\xE9\0Z", 7), "h\xC3\xA9"},
        {"be.txt", std::string("\xFE\xFF\0h\0\xE9", 6), "h\xC3\xA9"},
        // U+1F600 as a surrogate pair, then a lone high surrogate, then a lone low one.
        {"le-pairs.txt", std::string("\xFF\xFE\x3D\xD8\x00\xDE\x3D\xD8" "a\0\x00\xDC", 12),
         "\xF0\x9F\x98\x80" + kFFFD + "a" + kFFFD},
        {"le-mark-only.txt", "\xFF\xFE", ""},
        {"nul-late.txt", with_nul_at(9000, 9100), with_nul_at(9000, 9100)},
        {"nul-edge.txt", with_nul_at(8192, 8200), with_nul_at(8192, 8200)},
        {"one-byte.txt", "\xFE", kFFFD},
    };
    for (const auto& c : cases) {
        auto path = dir.write(c.name, c.bytes);
        auto text = read_file_text(path);
        ASSERT_TRUE(text) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.name;
    }
}

TEST(ReadFileText, RefusesBinaryFiles) {
    ReadingDir dir;
    // Offset 8191 is the last one inside the checked range. A UTF-8 mark does not exempt a file
    // from the check, unlike the UTF-16 marks.
    for (auto [name, bytes] : {std::pair{"nul10.bin", with_nul_at(10, 100)},
                               std::pair{"nul0.bin", with_nul_at(0, 1)},
                               std::pair{"nul8191.bin", with_nul_at(8191, 9000)},
                               std::pair{"after-utf8-mark.bin", "\xEF\xBB\xBF" + with_nul_at(3, 5)}}) {
        auto path = dir.write(name, bytes);
        auto text = read_file_text(path);
        ASSERT_FALSE(text) << name;
        EXPECT_EQ(text.error(), "binary file (not opened as text): " + path);
        // Base64 reads take any bytes.
        EXPECT_EQ(read_file_base64(path).value(), base64_encode(bytes)) << name;
    }
}

TEST(ReadFileText, AcceptsFileUrlsAndReportsTheNormalizedPath) {
    ReadingDir dir;
    dir.write("My Notes.md", "notes");
    // This name holds a percent sign that starts no valid escape, so the URL built from it must
    // reach the file unchanged.
    dir.write("100%zz", "percent");
    dir.write("lone%", "lone");
    // The folder path is absolute, so the result starts with three slashes and what follows the
    // scheme is the full path.
    const std::string base = "file://" + dir.path().string() + "/";

    EXPECT_EQ(read_file_text(base + "My%20Notes.md").value(), "notes");
    EXPECT_EQ(read_file_text(base + "100%zz").value(), "percent");
    EXPECT_EQ(read_file_text(base + "lone%").value(), "lone");
    EXPECT_EQ(read_file_base64(base + "My%20Notes.md").value(), "bm90ZXM=");

    struct Case {
        std::string path;
        std::string error;
    };
    // The first message shows the decoded path, not the URL. With only one slash "file:" is no
    // scheme but the start of a relative name, which is looked up and reported as it stands. A
    // folder can be opened, but reading it fails. Text and base64 reads must word each case the
    // same.
    const Case cases[] = {
        {base + "Gone%20Away.md", "Failed to read file " + dir.path().string() + "/Gone Away.md: No such file or directory"},
        {"file:" + dir.path().string() + "/My Notes.md", "Failed to read file file:" + dir.path().string() + "/My Notes.md: No such file or directory"},
        {dir.path().string(), "Failed to read file " + dir.path().string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        auto text = read_file_text(c.path);
        ASSERT_FALSE(text) << c.path;
        EXPECT_EQ(text.error(), c.error);
        auto b64 = read_file_base64(c.path);
        ASSERT_FALSE(b64) << c.path;
        EXPECT_EQ(b64.error(), c.error);
    }
}

TEST(ReadFileBase64, EncodesEveryByteWithTheStandardAlphabet) {
    ReadingDir dir;
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    struct Case {
        std::string bytes, encoded;
    };
    // One, two and three bytes cover the padding cases. FB FF BF splits into the six-bit values
    // 62, 63, 62, 63, so it uses just the two characters in which the standard and the URL
    // alphabet differ.
    const Case cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_file_base64(dir.write("f", c.bytes)).value(), c.encoded) << c.encoded;
    auto encoded = read_file_base64(dir.write("all", all)).value();
    // No line wrapping and no URL alphabet, checked over all 256 byte values.
    EXPECT_EQ(encoded.find_first_of("\r\n-_"), std::string::npos);
    EXPECT_EQ(base64_decode(encoded).value(), all);
}

TEST(ReadFile, RefusesFilesTooLargeToHoldInsteadOfExhaustingMemory) {
    ReadingDir dir;
    // One byte over the limit. The sparse file holds only NUL bytes, so getting the size message
    // from the text read also shows that the size is checked before the contents.
    auto big = dir.sparse("big.log", static_cast<off_t>(kMaxReadBytes) + 1);
    auto text = read_file_text(big);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Failed to read file " + big + ": file is larger than 512 MiB");
    auto b64 = read_file_base64(big);
    ASSERT_FALSE(b64);
    EXPECT_EQ(b64.error(), text.error());
}

TEST(ReadFileHeadInner, DropsOnlyACharacterTheLimitCut) {
    ReadingDir dir;
    const std::string kFFFD = "\xEF\xBF\xBD";
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    const std::string grin = "\xF0\x9F\x98\x80";
    struct Case {
        std::string bytes;
        uint64_t max;
        std::string text;
    };
    // The limit counts bytes. "a" plus the euro sign is 61 E2 82 AC: a limit of 3 leaves E2 82,
    // which is dropped and gives "a", while 4 keeps the whole character. If the file itself ends
    // in a broken sequence, the limit cut nothing and the replacement character stays.
    const Case cases[] = {
        {e_acute + e_acute, 4, e_acute + e_acute},
        {e_acute + e_acute, 3, e_acute},
        {e_acute + e_acute, 1, ""},
        {e_acute + e_acute, 100, e_acute + e_acute},
        {"a" + euro, 3, "a"},
        {"a" + euro, 2, "a"},
        {"a" + euro, 4, "a" + euro},
        {grin + "z", 3, ""},
        {grin + "z", 4, grin},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"", 4096, ""},
        // A sequence broken in the file itself, not by the limit, stays visible.
        {"ok\xC3", 10, "ok" + kFFFD},
        {"a\xFF" "b", 3, "a" + kFFFD + "b"},
        // A stray continuation byte at the cut is not a character the limit cut.
        {"a\x80\x80", 3, "a" + kFFFD + kFFFD},
    };
    for (const auto& c : cases) {
        auto path = dir.write("head.txt", c.bytes);
        auto text = read_file_head_inner(path, c.max);
        ASSERT_TRUE(text) << c.max << ": " << text.error();
        EXPECT_EQ(*text, c.text) << "bytes " << c.max << " of " << c.bytes.size();
    }
}

TEST(ReadFileHeadInner, UsesThePathAsGivenAndNamesItInErrors) {
    ReadingDir dir;
    auto path = dir.write("My Notes.md", "hello");
    const std::string url = "file://" + dir.path().string() + "/My%20Notes.md";
    struct Case {
        std::string path;
        uint64_t max;
        std::string error;
    };
    // The URL is not decoded here, so it names a file that does not exist. Opening and reading
    // fail with different verbs, and a folder fails on the read. The last two rows are refused for
    // the limit asked, although the file has only five bytes; with the largest value, a check that
    // computed the limit plus one would wrap to zero and let it through.
    const Case cases[] = {
        {url, 5, "Failed to open " + url + ": No such file or directory"},
        {dir.path().string(), 5, "Failed to read " + dir.path().string() + ": Is a directory"},
        {path, kMaxReadBytes + 1,
         "Failed to read " + path + ": at most 536870912 bytes can be read at once, 536870913 were asked for"},
        {path, UINT64_MAX,
         "Failed to read " + path + ": at most 536870912 bytes can be read at once, 18446744073709551615 were asked for"},
    };
    for (const auto& c : cases) {
        auto text = read_file_head_inner(c.path, c.max);
        ASSERT_FALSE(text) << c.path;
        EXPECT_EQ(text.error(), c.error);
    }
    // A limit beyond the end of the file gives the whole file.
    EXPECT_EQ(read_file_head_inner(path, 4096).value(), "hello");
}

}  // namespace
}  // namespace corvane::files
