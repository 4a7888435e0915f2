/*
 * Checks how requests are mapped to embedded files, in three layers. lookup_asset finds one exact
 * key and decompresses its entry, resolve_request tries a series of keys until one can be served,
 * and content_type_for picks the type from the bytes and the name. The tests make their own tables
 * with TestTable, which compresses plain strings and can also hold deliberately damaged streams.
 * Results are compared with the plain strings it keeps.
 */
#include "platform/assets/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace corvane::assets {
namespace {

// size goes in as the worst-case length and comes back as the length actually written. The buffer
// is cut to it afterwards, because left-over padding would count as stray bytes after the stream.
std::string brotli(std::string_view bytes) {
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// An asset table built the way the build step builds one: every file its own brotli stream,
// entries in byte order of their keys.
class TestTable {
public:
    // Keeps the plain files next to their compressed form, so a test can compare what comes back
    // with what went in.
    explicit TestTable(const std::map<std::string, std::string>& files) : files_(files) {
        for (const auto& [key, bytes] : files) compressed_[key] = brotli(bytes);
    }

    // Stores `data` as the entry's stream as it is, for entries that must not decompress.
    void put_raw(const std::string& key, std::string data) { compressed_[key] = std::move(data); }

    // at() throws for an unknown key, so a wrong key in a test case stops the test instead of
    // adding an empty file.
    const std::string& file(const std::string& key) const { return files_.at(key); }
    const std::string& compressed(const std::string& key) const { return compressed_.at(key); }

    // The entries are rebuilt from compressed_ on each call. After put_raw a test must take a new
    // table, and should not go on using one taken before.
    AssetTable table() {
        entries_.clear();
        for (const auto& [key, data] : compressed_) entries_.push_back({key, data});
        return AssetTable{entries_};
    }

private:
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> compressed_;  // std::map: sorted in byte order, nodes stable
    std::vector<AssetEntry> entries_;
};

// The set is chosen so that the order of the fallbacks shows: "guide" exists both as a page and as
// a folder, "docs" only as a folder and "settings" only as a page.
const std::map<std::string, std::string> kSite = {
    {"/index.html", "<!doctype html><title>main</title>"},
    {"/settings.html", "<p>settings page</p>"},
    {"/docs/index.html", "<p>docs folder page</p>"},
    {"/guide.html", "<p>guide page</p>"},
    {"/guide/index.html", "<p>guide folder page</p>"},
    {"/assets/app-Ab12_-xY.js", "export const app = 1;"},
    {"/assets/app-Ab12_-xY.css", "body{margin:0}"},
    {"/a b.txt", "spaced"},
    {"/100%.txt", "a literal percent sign"},
    {"/\xc3\xa9t\xc3\xa9.txt", "accented"},
    {"/\xef\xbf\xbd.txt", "named by a replacement character"},
};

TEST(ResolveRequest, FollowsTheFallbackOrderWithoutNormalising) {
    struct Case {
        std::string_view request, key, type;
    };
    // Each case gives the request, the key that must answer it and the type. In "/100%.txt" the
    // characters after "%" are not hex digits, so the sign stays as it is. "%FF" decodes to a byte
    // that is not valid UTF-8 and becomes U+FFFD, whose UTF-8 bytes EF BF BD are the name of a
    // file in kSite. "/docs//" loses one slash and leaves "/docs/", which matches no file.
    const Case cases[] = {
        // The main page, however it is asked for.
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        // A name without a file: ".html" first, then the folder's index, then the main page.
        {"/settings", "/settings.html", "text/html"},
        {"/settings/", "/settings.html", "text/html"},
        {"settings", "/settings.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/guide", "/guide.html", "text/html"},
        {"/nothing-here", "/index.html", "text/html"},
        // Only one trailing "/" goes.
        {"/docs//", "/index.html", "text/html"},
        {"/settings.html/", "/settings.html", "text/html"},
        // A missing module gets the main page's bytes, typed by the name that was asked for.
        {"/assets/app-Ab12_-xY.js", "/assets/app-Ab12_-xY.js", "text/javascript"},
        {"/assets/app-Ab12_-xY.css", "/assets/app-Ab12_-xY.css", "text/css"},
        {"/assets/gone-00000000.js", "/index.html", "text/javascript"},
        // One leading "/" is dropped; a second one stays part of the key.
        {"//assets/app-Ab12_-xY.js", "/assets/app-Ab12_-xY.js", "text/javascript"},
        {"///assets/app-Ab12_-xY.js", "/index.html", "text/javascript"},
        // Percent-escapes are decoded before the lookup; invalid UTF-8 becomes U+FFFD.
        {"/a%20b.txt", "/a b.txt", "text/plain"},
        {"/%C3%A9t%c3%a9.txt", "/\xc3\xa9t\xc3\xa9.txt", "text/plain"},
        {"/%FF.txt", "/\xef\xbf\xbd.txt", "text/plain"},
        {"/100%.txt", "/100%.txt", "text/plain"},
        {"/a b.txt", "/a b.txt", "text/plain"},
        // "." and ".." parts are never folded, so they name nothing.
        {"/./settings.html", "/index.html", "text/html"},
        {"/assets/../settings.html", "/index.html", "text/html"},
        {"/assets/%2E%2E/settings.html", "/index.html", "text/html"},
        {"/docs/.", "/index.html", "text/html"},
        // Keys are compared exactly.
        {"/Settings.html", "/index.html", "text/html"},
        {"/settings.htm", "/index.html", "text/html"},
    };
    TestTable site(kSite);
    auto table = site.table();
    for (const auto& c : cases) {
        auto resolved = resolve_request(table, c.request);
        // A fatal check, because resolved is dereferenced in the lines below.
        ASSERT_TRUE(resolved) << c.request;
        EXPECT_EQ(resolved->key, c.key) << c.request;
        // The bytes are compared with the file under the expected key, so a missing module has to
        // carry the main page's content and not merely report its key.
        EXPECT_EQ(resolved->bytes, site.file(std::string(c.key))) << c.request;
        EXPECT_EQ(resolved->content_type, c.type) << c.request;
    }
}

TEST(ResolveRequest, FailsOnlyWhenNotEvenTheMainPageIsThere) {
    // There is no "/index.html" here, so requests that end at the main page have nothing left.
    // "/settings" still works, since its ".html" file is tried earlier.
    TestTable site({{"/settings.html", "settings"}, {"/assets/a-12345678.js", "a"}});
    auto table = site.table();
    EXPECT_FALSE(resolve_request(table, "/"));
    EXPECT_FALSE(resolve_request(table, "/missing"));
    ASSERT_TRUE(resolve_request(table, "/settings"));
    EXPECT_EQ(resolve_request(table, "/settings")->bytes, "settings");

    // A table without entries must give a plain failure, even for the main page's own key.
    TestTable empty({});
    EXPECT_FALSE(resolve_request(empty.table(), "/index.html"));
}

TEST(ResolveRequest, AnEntryThatDoesNotDecompressCountsAsAbsent) {
    // The folder page is there to show where the search goes on: after the broken "/settings.html"
    // it must reach "/settings/index.html" and not jump to the main page.
    TestTable site({{"/index.html", "main"}, {"/settings/index.html", "settings folder"}});
    // A valid stream that the cases below shorten or extend. With "x" added the whole page still
    // decodes, so the entry is refused only if the decoder also checks that the input ends with
    // the stream.
    const std::string good = brotli("settings page");
    struct Case {
        const char* what;
        std::string data;
    };
    const Case cases[] = {
        {"truncated stream", good.substr(0, good.size() - 1)},
        {"half a stream", good.substr(0, good.size() / 2)},
        {"stray bytes after the stream", good + "x"},
        {"not brotli at all", std::string("\xff\xff\xff\xff not brotli")},
        {"no data", ""},
    };
    for (const auto& c : cases) {
        // Overwrites the same entry in each round, which is why the table is built again right
        // after it.
        site.put_raw("/settings.html", c.data);
        auto table = site.table();
        // The lookup itself must fail first; the fallback that follows rests on that.
        EXPECT_FALSE(lookup_asset(table, "/settings.html")) << c.what;
        auto resolved = resolve_request(table, "/settings");
        ASSERT_TRUE(resolved) << c.what;
        EXPECT_EQ(resolved->key, "/settings/index.html") << c.what;
    }

    // A broken main page leaves nothing to fall back on.
    site.put_raw("/index.html", good.substr(0, 3));
    // "/settings/index.html" is still intact, but it is no candidate for "/unknown", so the
    // request fails.
    EXPECT_FALSE(resolve_request(site.table(), "/unknown"));
}

TEST(LookupAsset, FindsExactlyTheKeyAmongMany) {
    std::map<std::string, std::string> files;
    // Only even numbers are stored, which leaves a gap for each odd one. Byte order differs from
    // number order: "/assets/m10.js" sorts before "/assets/m2.js".
    for (int i = 0; i < 60; i += 2) files["/assets/m" + std::to_string(i) + ".js"] = "module " + std::to_string(i);
    // This key is a prefix of others, such as "/assets/m10.js", so a comparison that stops at the
    // shorter length would mix them up.
    files["/assets/m1"] = "no extension";
    TestTable site(files);
    auto table = site.table();
    for (int i = 0; i < 60; ++i) {
        std::string key = "/assets/m" + std::to_string(i) + ".js";
        auto bytes = lookup_asset(table, key);
        if (i % 2 == 0) {
            ASSERT_TRUE(bytes) << key;
            EXPECT_EQ(*bytes, "module " + std::to_string(i));
        } else {
            EXPECT_FALSE(bytes) << key;
        }
    }
    // Near misses: cut short, in another case, with a space added or without the leading "/".
    // lookup_asset applies none of the fallbacks of resolve_request, so all of them must fail.
    for (std::string_view absent : {"", "/", "/assets", "/assets/", "/assets/m1.", "/ASSETS/m0.js", "/assets/m0.js ",
                                    "assets/m0.js", "/assets/m0.j"})
        EXPECT_FALSE(lookup_asset(table, absent)) << absent;
    EXPECT_EQ(lookup_asset(table, "/assets/m1"), "no extension");
}

TEST(LookupAsset, ReturnsBinaryFilesByteForByte) {
    // Larger than the decoder's output buffer and full of NULs and high bytes, like a packed CMap.
    std::string binary(300 * 1024, '\0');
    // The seed is fixed and the standard defines the generator's output, so the bytes are the same
    // in each run.
    std::mt19937 random(7);
    // Every third byte is NUL, and the others take the low eight bits of a random number.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i % 3 == 0 ? 0 : random() & 0xff);
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i % 10) + "\n";  // compresses a lot

    const std::string cmap = "/pdfjs/cmaps/UniJIS-UTF16-H.bcmap";
    TestTable site({{"/index.html", "main"}, {cmap, binary}, {"/big.txt", text}});
    auto table = site.table();
    // Makes sure the text really is an extreme case: 40000 lines of 7 bytes are 280000 bytes, so
    // the stream must be shorter than 5600 bytes. The decoder then has to produce far more output
    // than its input suggests.
    ASSERT_LT(site.compressed("/big.txt").size() * 50, text.size());

    EXPECT_EQ(lookup_asset(table, cmap), binary);
    EXPECT_EQ(lookup_asset(table, "/big.txt"), text);
    auto resolved = resolve_request(table, cmap);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->key, cmap);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 307200 binary bytes.
    EXPECT_TRUE(resolved->bytes == binary);
}

TEST(ContentType, SniffsBinarySignaturesThenFallsBackToTheExtension) {
    using namespace std::string_literals;
    // The s suffix keeps the length of the literal. Without it the string would end at the first
    // NUL, and the signatures that contain one would be cut off.
    const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
    struct Case {
        std::string_view path;
        std::string bytes;
        std::string_view type;
    };
    // The "ftyp" literal is split in two because a hex escape takes in all hex digits that follow,
    // and the "f" would become part of "\x20". The last cases mark the edges of the extension
    // rule: a dot in a folder name does not count, a trailing dot gives no extension, and ".png"
    // has no type by name, so a damaged image is served as HTML.
    const Case cases[] = {
        // Signatures win over the name.
        {"/assets/tray-card.png", png, "image/png"},
        {"/assets/x.js", png, "image/png"},
        {"/pic", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
        {"/pic", "GIF89a\x01\0\x01\0"s, "image/gif"},
        {"/pic", "GIF87a\x01\0\x01\0"s, "image/gif"},
        {"/pic", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"/favicon", "\0\0\x01\0\x01\0\x10\x10"s, "image/vnd.microsoft.icon"},
        {"/f.woff", "wOFF\0\x01\0\0"s, "font/woff"},
        {"/f.woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
        {"/pdfjs/standard_fonts/LiberationSans-Regular.ttf", "\0\x01\0\0\0\x12\x01\0"s, "font/ttf"},
        {"/f.otf", "OTTO\0\x0b\0\x80"s, "font/otf"},
        {"/pdfjs/wasm/openjpeg.wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        {"/doc.bin", "%PDF-1.7\n"s, "application/pdf"},
        {"/clip", "\0\0\0\x20" "ftypisom\0\0\x02\0"s, "video/mp4"},
        {"/clip", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        // An SVG is never sniffed, whatever its first bytes look like.
        {"/icon.svg", png, "image/svg+xml"},
        {"/assets/cursor.SVG", "\0asm\x01\0\0\0"s, "image/svg+xml"},
        // By extension (compared without regard to case).
        {"/a.css", "body{}", "text/css"},
        {"/a.CSS", "body{}", "text/css"},
        {"/a.csv", "a,b", "text/csv"},
        {"/a.html", "<p>", "text/html"},
        {"/a.ico", "not an icon", "image/vnd.microsoft.icon"},
        {"/a.js", "export {}", "text/javascript"},
        {"/a.mjs", "export {}", "text/javascript"},
        {"/a.json", "{}", "application/json"},
        {"/a.jsonld", "{}", "application/ld+json"},
        {"/a.mp4", "not a video", "video/mp4"},
        {"/a.rtf", "{\\rtf1}", "application/rtf"},
        {"/a.svg", "<svg/>", "image/svg+xml"},
        {"/a.txt", "text", "text/plain"},
        {"/a.bin", "\x01\x02\x03", "application/octet-stream"},
        // Anything else is served as HTML.
        {"/pdfjs/cmaps/UniJIS-UTF16-H.bcmap", "\x01\x02\x03", "text/html"},
        {"/pdfjs/standard_fonts/FoxitDingbats.pfb", "\x80\x01\x02", "text/html"},
        {"/pdfjs/wasm/LICENSE", "Licence text", "text/html"},
        {"/settings", "<p>", "text/html"},
        {"/v1.2/readme", "text", "text/html"},
        {"/dots.", "text", "text/html"},
        {"/a.png", "damaged", "text/html"},
        {"/a.js", "", "text/javascript"},
    };
    // Prints the size instead of the content, since many of the samples are binary.
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path << " " << c.bytes.size();
}

}  // namespace
}  // namespace corvane::assets
