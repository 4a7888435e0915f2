#pragma once
// Pixel comparison of two PNG images, for agents that capture a view, change something and
// capture again: how many pixels changed, where, and a picture of it (changed pixels in red over
// a washed-out copy of the after image). Self-contained and stateless; any thread may call it.
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::png_diff {

// Row after row from the top, each pixel red, green, blue, alpha, 8 bits each.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

struct Box {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box&) const = default;
};

struct PixelDiff {
    std::string png_base64;            // the difference picture, standard Base64 with padding
    std::uint64_t changed_pixels = 0;  // pixels whose colour distance exceeds the threshold
    std::uint64_t total_pixels = 0;    // width * height
    std::optional<Box> bbox;           // the changed pixels' bounding box; none when none changed
    std::uint32_t width = 0;           // the compared size: the smaller of the two images' sizes
    std::uint32_t height = 0;
};

// Decoded images larger than this are refused before anything is allocated for their pixels: a
// 60-byte file can claim 60000 x 60000 pixels.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{64} << 20;

// A PNG file's first image as RGBA. Only 8-bit greyscale, greyscale with alpha, RGB and RGBA are
// taken (a transparency chunk is not applied); interlaced images come back de-interlaced.
// Errors: "png decode header: {}", "png decode frame: {}", "unsupported PNG format: ({type},
// {depth})" with the type named Grayscale, Rgb, Indexed, GrayscaleAlpha or Rgba and the depth
// One, Two, Four, Eight or Sixteen.
Result<RgbaImage> decode_to_rgba(std::string_view png);

// An RGBA image as a PNG file (colour type RGBA, 8 bits, no ancillary chunks).
// Errors: "png encode header: {}", "png encode data: {}".
Result<std::string> encode_rgba(const RgbaImage& image);

// Compares the top-left area both images share. A pixel counts as changed when the squared RGB
// distance exceeds (threshold * 255)^2, worked out in single precision and truncated; alpha is
// ignored. Errors: "before_base64 decode: {}" / "after_base64 decode: {}" with the Base64
// decoder's message, the decoding errors above, "one image has zero size", the encoding errors.
Result<PixelDiff> diff_pngs(std::string_view before_base64, std::string_view after_base64, float threshold);

// The squared limit for a threshold: negative or NaN thresholds count as 0, and a square too
// large for a signed 32-bit integer becomes the largest one.
std::int32_t squared_limit(float threshold);

}  // namespace corvane::png_diff
