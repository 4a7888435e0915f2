/*
 * Reads the monitor layout and screen pixels over short-lived X connections, one opened for each
 * call and closed when it returns. X errors arrive through a process-wide handler and not as
 * return values, so each connection has an entry in a shared table where the handler leaves the
 * last error code. After its main request, each function calls sync_error to collect that code
 * before it uses the reply. Captured pixels are finally widened from the visual's colour masks to
 * 8-bit RGBA.
 */
#include "features/capture/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::capture::x11 {

namespace {

// Xlib reports protocol errors through one process-wide handler, and its default one ends the
// process. The window shell's GDK has its own handler for its connection, so ours only takes
// errors of the connections opened here and passes every other one on.
std::mutex g_errors_mutex;
// Guarded by g_errors_mutex. Having a key here is what marks a connection as ours, so an entry
// must exist for as long as requests are made on it.
std::map<::Display*, int> g_errors;  // our open connections → last error code (0 = none)
XErrorHandler g_previous_handler = nullptr;

int on_x_error(::Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_errors_mutex);
        auto it = g_errors.find(display);
        if (it != g_errors.end()) {
            it->second = event->error_code;
            return 0;
        }
    }
    // Reached with the mutex released, so the previous handler never runs under our lock.
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// Once per process matters: a second XSetErrorHandler would return on_x_error itself as the
// previous handler, and passing an error on would then recurse without end.
void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
}

class Connection {
public:
    static Result<std::unique_ptr<Connection>> open() {
        install_error_handler();
        ::Display* display = XOpenDisplay(nullptr);
        if (!display) {
            // For a null argument this gives the name XOpenDisplay tried, taken from DISPLAY, so
            // the error can show it.
            const char* name = XDisplayName(nullptr);
            return fail("cannot open display \"{}\"", name ? name : "");
        }
        std::lock_guard lock(g_errors_mutex);
        g_errors[display] = 0;
        return std::unique_ptr<Connection>(new Connection(display));
    }
    ~Connection() {
        {
            // The entry goes before the connection closes. Afterwards another thread's open could
            // be given the same address, and erasing then would remove that connection's entry.
            std::lock_guard lock(g_errors_mutex);
            g_errors.erase(display_);
        }
        XCloseDisplay(display_);
    }
    // A copy would close the same X connection twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ::Display* get() const { return display_; }

    // Waits for the server to process every request so far and answers the error it raised.
    std::optional<std::string> sync_error() {
        // False leaves events in the queue; only the round trip matters here.
        XSync(display_, False);
        int code = 0;
        {
            std::lock_guard lock(g_errors_mutex);
            // Reading also resets the code, so the next call reports only an error raised since
            // this one.
            code = std::exchange(g_errors[display_], 0);
        }
        if (code == 0) return std::nullopt;
        char text[256] = {};
        XGetErrorText(display_, code, text, sizeof text);
        return std::string(text);
    }

private:
    explicit Connection(::Display* display) : display_(display) {}
    ::Display* display_;
};

// A channel of a TrueColor pixel: where its bits are and how to widen them to 8.
struct Channel {
    int shift = 0;
    int bits = 0;
    // Counts the zeros below the mask, then the run of ones: 0xF800 gives shift 11 and bits 5. A
    // zero mask must return early, since the first loop would never end on it; read then answers
    // 0.
    explicit Channel(unsigned long mask) {
        if (!mask) return;
        while (!(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
    }
    // Narrow channels are stretched so that the full value reaches 255: with 5 bits, 31 gives 255
    // and 16 gives 131. Wider ones keep their top 8 bits: with 10 bits, 1023 gives 255.
    uint8_t read(unsigned long pixel) const {
        if (bits == 0) return 0;
        unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
        if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
        return static_cast<uint8_t>(value * 255 / ((1ul << bits) - 1));
    }
};

}  // namespace

Result<std::vector<Display>> list_displays() {
    auto connection = TRY(Connection::open());
    ::Display* dpy = connection->get();
    Window root = DefaultRootWindow(dpy);

    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5. The version is asked for only when the extension exists, and
    // the numbers are compared only once they have been filled in.
    bool monitors_known = XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
                          (major > 1 || (major == 1 && minor >= 5));
    std::vector<Display> out;
    if (monitors_known) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
        // The array is freed on this path as well, as it is separate from the connection and would
        // otherwise leak.
        if (auto error = connection->sync_error()) {
            if (monitors) XRRFreeMonitors(monitors);
            return fail("{}", *error);
        }
        for (int i = 0; i < count; ++i) {
            const auto& m = monitors[i];
            out.push_back(Display{m.x, m.y, static_cast<uint32_t>(std::max(m.width, 0)),
                                  static_cast<uint32_t>(std::max(m.height, 0)), m.primary != 0});
        }
        if (monitors) XRRFreeMonitors(monitors);
        return out;
    }
    int screen = DefaultScreen(dpy);
    out.push_back(Display{0, 0, static_cast<uint32_t>(DisplayWidth(dpy, screen)),
                          static_cast<uint32_t>(DisplayHeight(dpy, screen)), true});
    return out;
}

Result<RgbaImage> grab(const Display& display, const PixelRect& rect) {
    auto connection = TRY(Connection::open());
    ::Display* dpy = connection->get();
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);

    // The server refuses a request that reaches past the root window, so ask only for the part
    // that lies on the screen.
    const int64_t root_w = DisplayWidth(dpy, screen), root_h = DisplayHeight(dpy, screen);
    // 64-bit sums keep a negative origin and large unsigned offsets from wrapping. On a root 3840
    // wide, a display at 1920 with rect.left 1800 and width 400 gives 3720 to 3840, so the image
    // is 120 wide, narrower than asked.
    const int64_t left = std::max<int64_t>(int64_t{display.x} + rect.left, 0);
    const int64_t top = std::max<int64_t>(int64_t{display.y} + rect.top, 0);
    const int64_t right = std::min<int64_t>(int64_t{display.x} + rect.left + rect.width, root_w);
    const int64_t bottom = std::min<int64_t>(int64_t{display.y} + rect.top + rect.height, root_h);
    if (right <= left || bottom <= top) return fail("the region lies outside the screen");

    Visual* visual = DefaultVisual(dpy, screen);
    // In the other visual classes a pixel is an index into a colour map, which the channel masks
    // cannot decode.
    if (visual->c_class != TrueColor && visual->c_class != DirectColor)
        return fail("the screen's visual is not TrueColor");

    XImage* image = XGetImage(dpy, root, static_cast<int>(left), static_cast<int>(top),
                              static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    // Checked before the null test, because the server's own error text says more than a missing
    // image.
    if (auto error = connection->sync_error()) {
        if (image) XDestroyImage(image);
        return fail("{}", *error);
    }
    if (!image) return fail("XGetImage answered nothing");

    const Channel red(image->red_mask ? image->red_mask : visual->red_mask);
    const Channel green(image->green_mask ? image->green_mask : visual->green_mask);
    const Channel blue(image->blue_mask ? image->blue_mask : visual->blue_mask);
    RgbaImage out;
    out.width = static_cast<uint32_t>(image->width);
    out.height = static_cast<uint32_t>(image->height);
    out.pixels.resize(size_t{out.width} * out.height * 4);
    auto* px = reinterpret_cast<uint8_t*>(out.pixels.data());
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            // XGetPixel deals with the image's byte order and bits per pixel, so the masks are all
            // that is needed to split the value. Alpha is written as 255, fully opaque.
            unsigned long pixel = XGetPixel(image, x, y);
            *px++ = red.read(pixel);
            *px++ = green.read(pixel);
            *px++ = blue.read(pixel);
            *px++ = 255;
        }
    }
    XDestroyImage(image);
    return out;
}

}  // namespace corvane::capture::x11
