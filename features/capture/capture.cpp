/*
 * Turns a lassoed rectangle into a PNG data URL along two paths. The screen path lists the
 * displays, picks one by the region's top-left corner, makes the region relative to that display
 * and encodes the pixels read from the X server. The webview path takes a PNG of the page on a
 * helper thread, waits a bounded time for it, then decodes, crops and encodes it again. Both turn
 * away a region less than one unit wide or high before touching the screen or the page.
 */
#include "features/capture/capture.h"

#include "features/capture/x11_screen.h"
#include "platform/commands/command_table.h"
#include "platform/shell/shell.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace corvane::capture {

namespace {

bool region_too_small(const Region& region) { return region.w < 1 || region.h < 1; }

// Converting an out-of-range double to an integer is undefined in C++, so the value is clamped
// first. The negated test also catches NaN: 2.5 gives 3, while -4 and NaN give 0.
uint32_t round_to_u32(double value) {
    double rounded = std::round(value);  // half away from zero
    if (!(rounded > 0)) return 0;
    if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(rounded);
}

// The sums are made in double, so an origin plus a size cannot overflow 32 bits. With two displays
// 1920 wide at x 0 and 1920, the point x = 1920 belongs to the second alone.
bool contains(const Display& d, double x, double y) {
    return d.x <= x && x < double(d.x) + d.width && d.y <= y && y < double(d.y) + d.height;
}

// The one answer of a snapshot, shared by the waiting command and the thread that takes it.
// Whoever comes first wins; a reply after the command gave up is dropped with the slot.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<std::string>> reply;
};

// Both edges are scaled and rounded, not the size, so neighbouring regions meet without a gap. At
// scale 1.5, x = 1 and w = 3 give left 2 (from 1.5) and right 6, four pixels in all.
Result<std::string> crop(const std::string& png, double scale, const Region& region) {
    if (png.empty()) return fail("PNG data empty");
    auto image = decode_png(png);
    if (!image) return fail("snapshot returned nil image");
    const double s = scale > 0 ? scale : 1.0;
    const int64_t left = std::max<int64_t>(std::llround(region.x * s), 0);
    const int64_t top = std::max<int64_t>(std::llround(region.y * s), 0);
    const int64_t right = std::min<int64_t>(std::llround((region.x + region.w) * s), image->width);
    const int64_t bottom = std::min<int64_t>(std::llround((region.y + region.h) * s), image->height);
    // Clamping to the image can leave nothing, for example when the region starts beyond its right
    // edge. A negative difference would become a huge unsigned size below.
    if (right <= left || bottom <= top) return fail("snapshot returned nil image");

    RgbaImage out;
    out.width = static_cast<uint32_t>(right - left);
    out.height = static_cast<uint32_t>(bottom - top);
    out.pixels.reserve(size_t{out.width} * out.height * 4);
    for (int64_t y = top; y < bottom; ++y)
        out.pixels.append(image->pixels, (size_t(y) * image->width + size_t(left)) * 4, size_t{out.width} * 4);
    return encode_png(out);
}

}  // namespace

// The answer points into `displays`, so the vector must stay alive and unchanged while it is used.
const Display* pick_display(const std::vector<Display>& displays, double x, double y) {
    for (const auto& d : displays)
        if (contains(d, x, y)) return &d;
    for (const auto& d : displays)
        if (d.primary) return &d;
    return displays.empty() ? nullptr : &displays.front();
}

// The difference is negative when pick_display fell back to a display that does not hold the
// corner; it is then held at 0. On a display at x = 1920, a region at x = 2000.5 gives left 81.
PixelRect capture_rect(const Display& display, const Region& region) {
    return PixelRect{round_to_u32(std::max(region.x - display.x, 0.0)), round_to_u32(std::max(region.y - display.y, 0.0)),
                     round_to_u32(region.w), round_to_u32(region.h)};
}

Result<std::string> capture_screen_region(const Region& region) {
    if (region_too_small(region)) return fail("region too small");
    auto displays = x11::list_displays();
    if (!displays) return fail("list displays: {}", displays.error());
    const Display* display = pick_display(*displays, region.x, region.y);
    if (!display) return fail("no monitors detected");
    auto image = x11::grab(*display, capture_rect(*display, region));
    if (!image) return fail("capture region: {}", image.error());
    return png_data_url(TRY(encode_png(*image)));
}

Result<std::string> capture_webview_region(const SnapshotSource& snapshot, double scale, const Region& region,
                                           std::chrono::milliseconds wait) {
    if (region_too_small(region)) return fail("region too small");
    // Shared ownership keeps the slot alive for the detached thread, which may still write its
    // reply after this call has timed out.
    auto slot = std::make_shared<ReplySlot>();
    try {
        // The snapshot needs the window's main loop; this thread only waits so long for it.
        std::thread([slot, snapshot] {
            // Runs before the lock is taken. With the mutex held during the snapshot, the waiting
            // side could not get it back and so could not time out.
            auto reply = snapshot();
            std::lock_guard lock(slot->mutex);
            slot->reply = std::move(reply);
            slot->ready.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail("run on webview: {}", e.what());
    }
    std::optional<Result<std::string>> reply;
    {
        std::unique_lock lock(slot->mutex);
        // The predicate covers a reply that arrived before the wait began, and wake-ups without a
        // reply.
        if (!slot->ready.wait_for(lock, wait, [&] { return slot->reply.has_value(); }))
            return fail("snapshot timed out (1.2s)");
        reply = std::move(slot->reply);
    }
    if (!*reply) return fail(std::move(reply->error()));
    return png_data_url(TRY(crop(**reply, scale, region)));
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    auto region_of = [](const Args& args) -> Result<Region> {
        Region r;
        r.x = TRY(args.get<double>("x"));
        r.y = TRY(args.get<double>("y"));
        r.w = TRY(args.get<double>("w"));
        r.h = TRY(args.get<double>("h"));
        return r;
    };

    table.sync("capture_screen_region", [region_of](const Args& args, const CallContext&) -> Result<ordered_json> {
        return TRY(capture_screen_region(TRY(region_of(args))));
    });
    table.sync("capture_webview_region", [region_of](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        Region region = TRY(region_of(args));
        // Checked here too, so that a region that is too small is reported ahead of a missing
        // shell.
        if (region_too_small(region)) return fail("region too small");
        shell::Shell* shell = ctx.app.shell;
        if (!shell) return fail("webview handle null");
        auto info = shell->window(ctx.window);
        // The snapshot lambda owns its copy of the label, because it may still run after the
        // command has returned.
        const std::string label = ctx.window;
        return TRY(capture_webview_region([shell, label] { return shell->snapshot(label); }, info ? info->scale : 1.0,
                                          region));
    });
}

}  // namespace corvane::capture
