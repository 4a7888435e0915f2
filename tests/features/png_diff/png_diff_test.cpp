/*
 * Checks PNG decoding to RGBA, the squared colour limit and the comparison of two base64 PNGs. A
 * Python script draws the fixture files once per suite, and sample() recomputes their pixels here,
 * so the decoder is judged against formulas and not against its own output. Other tests build
 * images in memory, send them through encode_rgba and base64 into diff_pngs, and read back the
 * counts, the box and the drawn picture. The last test hands the same images to two outside
 * programs. The fixture directory is the one state the tests share.
 */
#include "features/png_diff/png_diff.h"

#include "core/process.h"
#include "core/text.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace corvane::png_diff {
namespace {

using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::source_dir;
using corvane::testing::write_file;

// Size of the fixture pictures. It must agree with what make_png.py draws: the decoding test
// asserts it first and then uses kW as the row stride.
constexpr std::uint32_t kW = 9, kH = 7;

// The formulas of make_png.py.
std::uint8_t sample(std::uint32_t x, std::uint32_t y, int channel) {
    // At x=8, y=6 the first channel is 232 + 102 = 334, which wraps to 78. The fourth is a falling
    // ramp, 250 - 88 - 18 = 144 there; because % keeps the sign of a negative left side in C++,
    // 256 is added and the remainder taken again, so larger coordinates would also land in 0..255.
    const int values[4] = {int(x * 29 + y * 17) % 256, int(x * 7 + y * 41 + 3) % 256, int(x * y * 13 + 5) % 256,
                           ((250 - int(x) * 11 - int(y) * 3) % 256 + 256) % 256};
    return static_cast<std::uint8_t>(values[channel]);
}

// A program that cannot be run is recorded as a non-fatal failure and yields a default output, so
// the caller carries on to its own checks. An exit status that signals failure is not reported
// here; callers look at it themselves where it matters.
ProcessOutput run(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = std::chrono::seconds(120);
    auto done = run_process(options);
    if (!done) ADD_FAILURE() << done.error();
    return done ? *done : ProcessOutput{};
}

class PngFixtures : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since the script's output is only read
    // afterwards. The script receives the target directory as its one argument, and its stderr
    // becomes the failure message.
    static void SetUpTestSuite() {
        dir_ = new TempDir("png-fixtures");
        auto done = run({"/usr/bin/python3", (source_dir() / "tests/features/png_diff/make_png.py").string(),
                         dir_->path().string()});
        ASSERT_TRUE(done.success()) << done.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        // Cleared so that a repeated run of the suite in the same process never sees the deleted
        // directory.
        dir_ = nullptr;
    }
    // Valid only between suite set-up and tear-down, because it dereferences dir_ unchecked.
    static std::string fixture(const std::string& name) { return read_file(dir_->path() / name); }
    static inline TempDir* dir_ = nullptr;
};

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    RgbaImage image{w, h, {}};
    for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, a});
    return image;
}

// Points at the red byte; green, blue and alpha follow at 1, 2 and 3. In an image 80 wide, pixel
// (7, 3) starts at (3 * 80 + 7) * 4 = 988. Coordinates are not checked, and the pointer dies if
// the pixel vector reallocates.
std::uint8_t* at(RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    return image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
}

// The error text is streamed only when the expectation fails, so error() is not called on a good
// result. After a failure the caller gets the encoding of no bytes.
std::string b64(const RgbaImage& image) {
    auto png = encode_rgba(image);
    EXPECT_TRUE(png) << png.error();
    return base64_encode(png ? *png : "");
}

// Goes back through decode_to_rgba, so the picture the comparison writes must itself be of a
// format the decoder accepts. On failure an empty image comes back, which is why callers assert
// the size before they index pixels.
RgbaImage decoded_output(const PixelDiff& diff) {
    auto bytes = base64_decode(diff.png_base64);
    EXPECT_TRUE(bytes);
    auto image = decode_to_rgba(bytes ? *bytes : "");
    EXPECT_TRUE(image) << image.error();
    return image ? *image : RgbaImage{};
}

TEST_F(PngFixtures, EveryEightBitColourTypeBecomesTheSameRgba) {
    // The number picks the expected layout: 0 grey, 1 grey with alpha, 2 RGB, 3 RGBA. The
    // interlaced files share a number with their plain counterparts, as interlacing must not alter
    // the pixels.
    struct Case { const char* file; int grey_alpha_rgb_rgba; };
    const Case cases[] = {{"gray8.png", 0}, {"gray_alpha8.png", 1}, {"rgb8.png", 2}, {"rgba8.png", 3},
                          {"rgba8_adam7.png", 3}, {"rgb8_adam7.png", 2}, {"rgb8_trns.png", 2}, {"gray8_trns.png", 0}};
    for (const auto& c : cases) {
        auto image = decode_to_rgba(fixture(c.file));
        ASSERT_TRUE(image) << c.file << ": " << image.error();
        ASSERT_EQ(image->width, kW);
        ASSERT_EQ(image->height, kH);
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x) {
                // Indexing by kW is sound only because the width was asserted above.
                const std::uint8_t* p = image->pixels.data() + (y * kW + x) * 4;
                std::uint8_t want[4];
                switch (c.grey_alpha_rgb_rgba) {
                    case 0: want[0] = want[1] = want[2] = sample(x, y, 0); want[3] = 255; break;
                    // Alpha comes from the second formula, not the fourth. At (1, 1) the first
                    // gives 46 and the second 51, so the pixel must be 46, 46, 46, 51.
                    case 1: want[0] = want[1] = want[2] = sample(x, y, 0); want[3] = sample(x, y, 1); break;
                    case 2: for (int k = 0; k < 3; ++k) want[k] = sample(x, y, k); want[3] = 255; break;
                    default: for (int k = 0; k < 4; ++k) want[k] = sample(x, y, k);
                }
                // A transparency chunk is not applied: alpha stays 255 for grey and RGB.
                ASSERT_EQ(std::vector<int>(p, p + 4), std::vector<int>(want, want + 4))
                    << c.file << " at " << x << "," << y;
            }
    }
}

// Eight bits per sample is not enough to be accepted: the indexed file is refused at that depth
// too. The whole message is compared, so renaming a colour type or a depth in it breaks this test.
TEST_F(PngFixtures, OtherFormatsAreNamedInTheRefusal) {
    struct Case { const char* file; const char* pair; };
    const Case cases[] = {
        {"indexed8.png", "(Indexed, Eight)"}, {"indexed2.png", "(Indexed, Two)"}, {"gray1.png", "(Grayscale, One)"},
        {"gray2.png", "(Grayscale, Two)"},     {"gray4.png", "(Grayscale, Four)"}, {"gray16.png", "(Grayscale, Sixteen)"},
        {"gray_alpha16.png", "(GrayscaleAlpha, Sixteen)"}, {"rgb16.png", "(Rgb, Sixteen)"},
        {"rgba16.png", "(Rgba, Sixteen)"},
    };
    for (const auto& c : cases) {
        auto image = decode_to_rgba(fixture(c.file));
        ASSERT_FALSE(image) << c.file;
        EXPECT_EQ(image.error(), std::string("unsupported PNG format: ") + c.pair) << c.file;
    }
}

TEST_F(PngFixtures, DamagedFilesFailAtTheirStage) {
    // 14 GB claimed by a few dozen bytes: refused from the header, before any pixel is allocated.
    auto huge = decode_to_rgba(fixture("oversized.png"));
    ASSERT_FALSE(huge);
    // rfind with start 0 can match only at the very beginning, which makes it a prefix test. The
    // rest of the message is left open.
    EXPECT_EQ(huge.error().rfind("png decode header: ", 0), 0u) << huge.error();

    // Here the header is intact and the pixel data ends early, so the failure has to come from the
    // later stage.
    auto cut = decode_to_rgba(fixture("truncated_data.png"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().rfind("png decode frame: ", 0), 0u) << cut.error();

    std::string rgba = fixture("rgba8.png");
    // Twenty bytes keep the 8-byte signature, the 8-byte chunk head and 4 of the 13 header bytes,
    // so the cut falls inside the header. Empty input must end in the same error.
    for (std::string bad : {std::string("not a png at all"), rgba.substr(0, 20), std::string()}) {
        auto image = decode_to_rgba(bad);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().rfind("png decode header: ", 0), 0u) << image.error();
    }
    // The comparison goes on working after a refusal.
    auto next = diff_pngs(base64_encode(rgba), base64_encode(rgba), 0.1f);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->changed_pixels, 0u);
}

TEST(SquaredLimit, FollowsSinglePrecisionAndSaturates) {
    EXPECT_EQ(squared_limit(0.1f), 650);   // 25.5 squared, truncated
    EXPECT_EQ(squared_limit(1.0f), 65025);
    EXPECT_EQ(squared_limit(0.0f), 0);
    // Squaring alone would turn -3 into a large positive limit, so negatives have to become 0
    // before that step.
    EXPECT_EQ(squared_limit(-3.0f), 0);
    EXPECT_EQ(squared_limit(std::numeric_limits<float>::quiet_NaN()), 0);
    // Converting a float beyond the integer's range is undefined in C++, so the result must be
    // clamped before the cast.
    EXPECT_EQ(squared_limit(1e30f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(squared_limit(std::numeric_limits<float>::infinity()), std::numeric_limits<std::int32_t>::max());
}

// The distance is the sum of the squared red, green and blue differences, and a pixel counts only
// if it is strictly greater than the limit. Pixels 6 and 7 stay untouched: their distance 0 must
// not count even when the limit is 0.
TEST(DiffPngs, CountsOnlyDistancesAboveTheLimit) {
    // One pixel per change, on a grey field: which of them count at which threshold.
    RgbaImage before = solid(8, 1, 100, 100, 100);
    RgbaImage after = before;
    at(after, 0, 0)[0] = 126;                                   // 26 in one channel: d = 676
    at(after, 1, 0)[1] = 125;                                   // 25: d = 625
    for (int k = 0; k < 3; ++k) at(after, 2, 0)[k] = 114;       // 14 in each: d = 588
    at(after, 3, 0)[3] = 0;                                     // alpha only
    at(after, 4, 0)[0] = 255;                                   // 155 in one channel
    for (int k = 0; k < 3; ++k) at(after, 5, 0)[k] = 101;       // 1 in each: d = 3
    struct Case { float threshold; std::uint64_t changed; };
    // At 0.1 the limit is 650, so 676 and 155 squared = 24025 count while 625 and 588 do not: 2
    // pixels. At 0, and for negative or NaN thresholds that become 0, the five colour changes
    // count and the alpha change does not. At 1.0 the limit 65025 is above them all.
    const Case cases[] = {{0.1f, 2}, {0.0f, 5}, {-1.0f, 5}, {1.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 5}};
    for (const auto& c : cases) {
        auto diff = diff_pngs(b64(before), b64(after), c.threshold);
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_EQ(diff->changed_pixels, c.changed) << c.threshold;
    }
    // Black against white counts at 1.0, and nothing counts from the square root of 3 up.
    RgbaImage black = solid(2, 2, 0, 0, 0), white = solid(2, 2, 255, 255, 255);
    // The largest possible distance is 3 * 65025 = 195075, three times the limit at 1.0. At 1.7321
    // the limit is about 195086, just over it, so nothing can count any more.
    EXPECT_EQ(diff_pngs(b64(black), b64(white), 1.0f)->changed_pixels, 4u);
    EXPECT_EQ(diff_pngs(b64(black), b64(white), 1.7321f)->changed_pixels, 0u);
}

// Images of different size are compared from the top left over the smaller width and the smaller
// height: 80 of 100 and 80 columns, 50 of 50 and 60 rows, 4000 pixels in total.
TEST(DiffPngs, BoxCoversTheChangedPixelsOfTheSharedArea) {
    RgbaImage before = solid(100, 50, 10, 20, 30);
    RgbaImage after = solid(80, 60, 10, 20, 30);
    at(before, 90, 10)[0] = 250;  // outside the compared width: plays no part
    auto none = diff_pngs(b64(before), b64(after), 0.1f);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->width, 80u);
    EXPECT_EQ(none->height, 50u);
    EXPECT_EQ(none->total_pixels, 4000u);
    EXPECT_EQ(none->changed_pixels, 0u);
    EXPECT_FALSE(none->bbox);

    at(after, 7, 3)[2] = 200;
    auto one = diff_pngs(b64(before), b64(after), 0.1f);
    ASSERT_TRUE(one && one->bbox);
    // Box holds left, top, width and height. A single pixel has extent 1, not 0.
    EXPECT_EQ(*one->bbox, (Box{7, 3, 1, 1}));

    RgbaImage a = solid(12, 8, 0, 0, 0), b = a;
    at(b, 2, 5)[0] = 255;
    at(b, 9, 1)[1] = 255;
    auto two = diff_pngs(b64(a), b64(b), 0.1f);
    ASSERT_TRUE(two && two->bbox);
    // The box spans both pixels although neither is at its top left corner: left is min(2, 9) = 2,
    // top is min(5, 1) = 1, width 9 - 2 + 1 = 8, height 5 - 1 + 1 = 5.
    EXPECT_EQ(*two->bbox, (Box{2, 1, 8, 5}));
    EXPECT_EQ(two->changed_pixels, 2u);
}

TEST(DiffPngs, DrawsChangedPixelsRedOverTheWashedOutAfterImage) {
    RgbaImage before = solid(4, 3, 0, 0, 0);
    RgbaImage after = before;
    for (std::uint32_t i = 0; i < 12; ++i) {
        std::uint8_t* p = after.pixels.data() + i * 4;
        // The last pixel is the worst case: 11, 22 and 3 give 121 + 484 + 9 = 614, still under the
        // limit of 650. Only the red value set after the loop pushes it over.
        p[0] = static_cast<std::uint8_t>(i);  // small changes that stay under the limit
        p[1] = static_cast<std::uint8_t>(i * 2);
        p[2] = 3;
        p[3] = static_cast<std::uint8_t>(i * 20);  // alpha is never part of the picture
    }
    at(after, 3, 2)[0] = 255;
    auto diff = diff_pngs(b64(before), b64(after), 0.1f);
    ASSERT_TRUE(diff) << diff.error();
    RgbaImage out = decoded_output(*diff);
    ASSERT_EQ(out.width, 4u);
    ASSERT_EQ(out.height, 3u);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint8_t* o = at(out, x, y);
            const std::uint8_t* a = at(after, x, y);
            // Unchanged pixels are halved with integer division and lifted by 64, giving 64..191.
            // Pixel (1, 2) holds 9, 18, 3 and becomes 68, 73, 65, with alpha forced to 255.
            std::vector<int> want = (x == 3 && y == 2) ? std::vector<int>{220, 38, 38, 255}
                                                       : std::vector<int>{a[0] / 2 + 64, a[1] / 2 + 64, a[2] / 2 + 64, 255};
            EXPECT_EQ(std::vector<int>(o, o + 4), want) << x << "," << y;
        }
}

TEST_F(PngFixtures, GreyAndRgbaOfTheSamePictureAreEqual) {
    RgbaImage grey_as_rgba{kW, kH, {}};
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            std::uint8_t g = sample(x, y, 0);
            grey_as_rgba.pixels.insert(grey_as_rgba.pixels.end(), {g, g, g, 255});
        }
    // With threshold 0 a difference of a single level would count, so this demands exact equality
    // between the two colour types.
    auto diff = diff_pngs(base64_encode(fixture("gray8.png")), b64(grey_as_rgba), 0.0f);
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ(diff->changed_pixels, 0u);
    EXPECT_EQ(diff->total_pixels, std::uint64_t{kW} * kH);
}

TEST_F(PngFixtures, RefusalsNameTheirSide) {
    const std::string good = base64_encode(fixture("rgb8.png"));
    struct Case { std::string before, after, error; };
    // Base64 errors carry the name of the argument, format errors do not. Symbol 58 is the colon
    // of the data URL prefix, at offset 4 after "data". "Zg" would be a valid single byte if its
    // padding were there, so unpadded input is refused.
    const Case cases[] = {
        {"data:image/png;base64," + good, good, "before_base64 decode: Invalid symbol 58, offset 4."},
        {good, good.substr(0, good.size() - 1), "after_base64 decode: Invalid padding"},
        {good, "Zg", "after_base64 decode: Invalid padding"},
        {base64_encode(fixture("indexed8.png")), good, "unsupported PNG format: (Indexed, Eight)"},
        {good, base64_encode(fixture("rgb16.png")), "unsupported PNG format: (Rgb, Sixteen)"},
    };
    for (const auto& c : cases) {
        auto diff = diff_pngs(c.before, c.after, 0.1f);
        ASSERT_FALSE(diff) << c.error;
        EXPECT_EQ(diff.error(), c.error);
    }
}

// Two independent tools look at the same files: pngcheck must accept the picture we write, and
// ImageMagick must count the same changed pixels. The changes are far from the threshold, so the
// two tools' different distance measures cannot disagree about them.
TEST(DiffPngs, PngcheckAcceptsTheOutputAndImageMagickCountsTheSame) {
    TempDir dir("png-diff-oracles");
    RgbaImage before{64, 48, {}};
    for (std::uint32_t y = 0; y < 48; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            before.pixels.insert(before.pixels.end(), {std::uint8_t(x * 3), std::uint8_t(y * 5), std::uint8_t(x + y), 255});
    RgbaImage after = before;
    std::uint64_t changed = 0;
    // Flipping the top two bits moves red by 64 or 192, so the distance is at least 4096 against a
    // limit of 650. The block covers columns 20 to 40 and rows 10 to 29, 21 * 20 = 420 pixels,
    // which also gives the box expected below.
    for (std::uint32_t y = 10; y < 30; ++y)
        for (std::uint32_t x = 20; x < 41; ++x, ++changed) at(after, x, y)[0] = static_cast<std::uint8_t>(at(after, x, y)[0] ^ 0xC0);
    at(after, 5, 5)[1] = static_cast<std::uint8_t>(at(after, 5, 5)[1] + 2);  // a tiny change neither counts

    write_file(dir.path() / "before.png", *encode_rgba(before));
    write_file(dir.path() / "after.png", *encode_rgba(after));
    auto diff = diff_pngs(b64(before), b64(after), 0.1f);
    ASSERT_TRUE(diff) << diff.error();
    EXPECT_EQ(diff->changed_pixels, changed);
    EXPECT_EQ(*diff->bbox, (Box{20, 10, 21, 20}));
    write_file(dir.path() / "diff.png", *base64_decode(diff->png_base64));

    auto check = run({"pngcheck", (dir.path() / "diff.png").string()});
    EXPECT_TRUE(check.success()) << check.out << check.err;
    // Pins the size, the four-channel 8-bit format and the absence of interlacing in the written
    // picture.
    EXPECT_NE(check.out.find("(64x48, 32-bit RGB+alpha, non-interlaced"), std::string::npos) << check.out;

    // The count is printed on stderr, and compare exits with 1 when the images differ, so its
    // status is not checked. "null:" discards the difference picture; stoull reads the leading
    // digits and ignores what follows.
    auto magick = run({"compare", "-metric", "AE", "-fuzz", "5%", (dir.path() / "before.png").string(),
                       (dir.path() / "after.png").string(), "null:"});
    EXPECT_EQ(std::stoull(magick.err), changed) << magick.err;
}

}  // namespace
}  // namespace corvane::png_diff
