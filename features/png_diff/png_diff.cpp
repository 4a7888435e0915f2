/*
 * Turns two Base64 PNG texts into change counts, a bounding box and a picture of the differences.
 * Both texts are decoded to bytes before either PNG is opened, so a Base64 error in the second is
 * reported ahead of a PNG error in the first. One pass over the shared area then compares, counts
 * and paints together, and the painted image goes through the PNG encoder and back to Base64. A
 * failing step ends the comparison with its error, so no partial result is returned.
 */
#include "features/png_diff/png_diff.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::png_diff {

namespace {

constexpr std::uint8_t kChanged[4] = {220, 38, 38, 255};

// The after pixel washed out toward mid grey, so the red of changed pixels stands out.
inline std::uint8_t wash(std::uint8_t c) { return static_cast<std::uint8_t>(c / 2 + 64); }

}  // namespace

// A threshold of 0.1 gives 25.5, squared 650.25 and truncated 650, so a squared distance of 650 is
// unchanged and 651 is changed.
std::int32_t squared_limit(float threshold) {
    float t = threshold * 255.0f;
    if (std::isnan(t) || t < 0.0f) t = 0.0f;
    const float square = t * t;
    // Converting a float beyond the integer's range is undefined, so saturate first.
    if (!(square < 2147483648.0f)) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(square);
}

Result<PixelDiff> diff_pngs(std::string_view before_base64, std::string_view after_base64, float threshold) {
    auto before_bytes = base64_decode_detailed(before_base64);
    if (!before_bytes) return fail("before_base64 decode: {}", before_bytes.error());
    auto after_bytes = base64_decode_detailed(after_base64);
    if (!after_bytes) return fail("after_base64 decode: {}", after_bytes.error());

    RgbaImage before = TRY(decode_to_rgba(*before_bytes));
    // The file bytes are released before the second image is decoded, to keep the peak memory
    // down.
    before_bytes->clear();
    before_bytes->shrink_to_fit();
    RgbaImage after = TRY(decode_to_rgba(*after_bytes));
    after_bytes->clear();
    after_bytes->shrink_to_fit();

    const std::uint32_t width = std::min(before.width, after.width);
    const std::uint32_t height = std::min(before.height, after.height);
    if (width == 0 || height == 0) return fail("one image has zero size");

    const std::int64_t limit = squared_limit(threshold);
    RgbaImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t{width} * height * 4);

    std::uint64_t changed = 0;
    // The minimums start past the far edge and the maximums at 0, so the first changed pixel sets
    // all four.
    std::uint32_t min_x = width, min_y = height, max_x = 0, max_y = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each image steps by its own width, since a row of the wider one runs on beyond the
        // shared area.
        const std::uint8_t* b = before.pixels.data() + std::size_t{y} * before.width * 4;
        const std::uint8_t* a = after.pixels.data() + std::size_t{y} * after.width * 4;
        std::uint8_t* o = out.pixels.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, a += 4, b += 4, o += 4) {
            const int dr = int{a[0]} - b[0], dg = int{a[1]} - b[1], db = int{a[2]} - b[2];
            // The largest possible sum is 3 * 255 * 255 = 195075, which an int holds easily.
            const std::int64_t d = dr * dr + dg * dg + db * db;
            if (d > limit) {
                std::copy(kChanged, kChanged + 4, o);
                ++changed;
                min_x = std::min(min_x, x);
                max_x = std::max(max_x, x);
                min_y = std::min(min_y, y);
                max_y = std::max(max_y, y);
            } else {
                o[0] = wash(a[0]);
                o[1] = wash(a[1]);
                o[2] = wash(a[2]);
                o[3] = 255;
            }
        }
    }
    // The inputs are no longer needed; the encoder's output is what remains.
    before = {};
    after = {};

    PixelDiff diff;
    diff.png_base64 = base64_encode(TRY(encode_rgba(out)));
    diff.changed_pixels = changed;
    diff.total_pixels = std::uint64_t{width} * height;
    diff.width = width;
    diff.height = height;
    // Both edges are inclusive, hence the + 1: changes from x = 3 to x = 5 give a width of 3.
    if (changed > 0) diff.bbox = Box{min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};
    return diff;
}

}  // namespace corvane::png_diff
