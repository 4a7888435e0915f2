// Compares two 3840 x 2160 RGBA PNGs with a known changed rectangle through the tool
// corvane_capture_diff (Base64 in, picture and counts out) and, rounds taken in turn, through
// ImageMagick's `compare -metric AE` on the same files. Prints one JSON line (tools/bench-png-diff
// runs it): the best times, their ratio, the counts both found, and this process's peak memory
// against the bound the comparison is held to (both decoded images and the output picture).
#include "core/process.h"
#include "core/text.h"
#include "features/mcp/catalogue.h"
#include "features/mcp/local_bodies.h"
#include "features/mcp/registry.h"
#include "features/png_diff/png_diff.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

using namespace corvane;

namespace {

constexpr std::uint32_t kW = 3840, kH = 2160;
constexpr std::uint32_t kRx = 1000, kRy = 600, kRw = 640, kRh = 360;

double time_ms(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Something like a screen: flat panels, lines of "text", a gradient strip.
png_diff::RgbaImage screen(bool changed) {
    png_diff::RgbaImage image{kW, kH, std::vector<std::uint8_t>(std::size_t{kW} * kH * 4)};
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * kW + x) * 4;
            std::uint8_t base = (x / 480 + y / 270) % 2 ? 245 : 230;
            bool glyph = (y % 24) < 14 && ((x * 7 + y * 3) % 11) < 4 && (x % 480) > 40;
            std::uint8_t v = glyph ? 40 : base;
            p[0] = v;
            p[1] = static_cast<std::uint8_t>(y < 100 ? x * 255 / kW : v);
            p[2] = v;
            p[3] = 255;
            if (changed && x >= kRx && x < kRx + kRw && y >= kRy && y < kRy + kRh) {
                p[0] = 200;
                p[1] = 30;
                p[2] = static_cast<std::uint8_t>(x);
            }
        }
    return image;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string dir = argc > 2 ? argv[2] : "/tmp";
    const std::string before_png = *png_diff::encode_rgba(screen(false));
    const std::string after_png = *png_diff::encode_rgba(screen(true));
    const std::string before_path = dir + "/before.png", after_path = dir + "/after.png";
    write_bytes(before_path, before_png);
    write_bytes(after_path, after_png);
    const json arguments = {{"before_base64", base64_encode(before_png)}, {"after_base64", base64_encode(after_png)}};

    mcp::RateLimiter limiter(&std::chrono::steady_clock::now, 1e9, 1e9);
    auto registry = mcp::build_registry(*mcp::embedded_catalogue(), mcp::local_tool_bodies(), limiter);
    if (!registry) {
        std::fprintf(stderr, "%s\n", registry.error().c_str());
        return 1;
    }

    double best_ours = 1e300, best_magick = 1e300;
    std::string summary, magick_count;
    for (int i = 0; i < rounds; ++i) {
        best_ours = std::min(best_ours, time_ms([&] {
            auto outcome = registry->call("corvane_capture_diff", arguments);
            summary = outcome->content.back().text;
        }));
        best_magick = std::min(best_magick, time_ms([&] {
            ProcessOptions options;
            options.argv = {"compare", "-metric", "AE", before_path, after_path, "null:"};
            options.timeout = std::chrono::minutes(5);
            magick_count = run_process(options)->err;
        }));
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double bound_mb = (3.0 * kW * kH * 4) / (1 << 20);
    auto counts = json::parse(summary);
    fmt::print("{}\n", json{{"bench", "png-diff"}, {"size", fmt::format("{}x{}", kW, kH)},
                            {"rounds", rounds}, {"capture_diff_ms", best_ours}, {"imagemagick_compare_ms", best_magick},
                            {"ratio", best_ours / best_magick}, {"target_ratio", 1.0},
                            {"changed_pixels", counts["changed_pixels"]}, {"bbox", counts["bbox"]},
                            {"imagemagick_ae", std::strtoull(magick_count.c_str(), nullptr, 10)},
                            {"expected_changed", std::uint64_t{kRw} * kRh},
                            {"peak_rss_mb", usage.ru_maxrss / 1024.0}, {"images_and_output_mb", bound_mb}}
                           .dump());
    return 0;
}
