#pragma once
// Pixels of a region the user lassoed, when the page cannot draw it itself: read from the
// screen (the X server's root window) or, as a last resort, from a snapshot of the calling
// window's webview. Both answer a PNG data URL.
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {
class Shell;
}
namespace corvane::commands {
class CommandTable;
}

namespace corvane::capture {

// A rectangle in logical units: top-left corner and size.
struct Region {
    double x = 0, y = 0, w = 0, h = 0;
};

// A display as the screen reports it, in screen coordinates.
struct Display {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    bool primary = false;
};

// The display under (x, y) — left and top edges inside, right and bottom edges outside — else
// the first primary display, else the first; nullptr when there is none.
const Display* pick_display(const std::vector<Display>& displays, double x, double y);

// Whole units relative to the display's origin, each rounded half away from zero.
struct PixelRect {
    uint32_t left = 0, top = 0, width = 0, height = 0;
};
PixelRect capture_rect(const Display& display, const Region& region);

// 8-bit RGBA, rows top to bottom, no padding.
struct RgbaImage {
    uint32_t width = 0, height = 0;
    std::string pixels;
};

// Errors: "png header: {}" and "png write: {}" with the encoder's text.
Result<std::string> encode_png(const RgbaImage& image);
// Any PNG, expanded to 8-bit RGBA.
Result<RgbaImage> decode_png(std::string_view png);

// "data:image/png;base64," followed by the bytes in standard Base64.
std::string png_data_url(std::string_view png);

// Reads the region from the X display named by DISPLAY.
Result<std::string> capture_screen_region(const Region& region);

// A PNG of what a window's page shows; may block until the window's main loop answers.
using SnapshotSource = std::function<Result<std::string>()>;

// How long a webview snapshot may take before the command gives up on it.
inline constexpr std::chrono::milliseconds kSnapshotWait{1200};

// Takes a snapshot of the page, waiting at most `wait` for it (a late one is dropped), and
// crops it to `region`, given in the page's logical units; `scale` is the window's device
// pixels per logical unit.
Result<std::string> capture_webview_region(const SnapshotSource& snapshot, double scale, const Region& region,
                                           std::chrono::milliseconds wait = kSnapshotWait);

// capture_screen_region and capture_webview_region, both on the command thread.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::capture
