#include "app/tray/icons.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace corvane::app::tray {

namespace {

struct Colour {
    double r, g, b;
};

// A 44 × 44 canvas of straight RGBA in doubles; shapes are painted with 4 × 4 samples per pixel
// so their edges come out smooth.
class Canvas {
public:
    using Inside = std::function<bool(double x, double y)>;

    void fill(const Inside& inside, Colour c, double alpha = 1.0) {
        constexpr int n = 4;
        for (int py = 0; py < kIconSize; ++py)
            for (int px = 0; px < kIconSize; ++px) {
                int hits = 0;
                for (int sy = 0; sy < n; ++sy)
                    for (int sx = 0; sx < n; ++sx)
                        hits += inside(px + (sx + 0.5) / n, py + (sy + 0.5) / n);
                if (hits) over(px, py, c, alpha * hits / (n * n));
            }
    }

    shell::TrayIcon finish(std::string name) const {
        shell::TrayIcon icon{std::move(name), kIconSize, kIconSize, {}};
        icon.rgba.reserve(px_.size() * 4);
        for (const auto& p : px_)
            for (double v : p) icon.rgba.push_back(static_cast<char>(std::lround(std::clamp(v, 0.0, 1.0) * 255)));
        return icon;
    }

private:
    void over(int x, int y, Colour c, double a) {
        auto& p = px_[static_cast<size_t>(y * kIconSize + x)];
        double out_a = a + p[3] * (1 - a);
        if (out_a <= 0) return;
        const double src[3] = {c.r, c.g, c.b};
        for (int i = 0; i < 3; ++i) p[i] = (src[i] * a + p[i] * p[3] * (1 - a)) / out_a;
        p[3] = out_a;
    }

    std::array<std::array<double, 4>, kIconSize * kIconSize> px_{};
};

Canvas::Inside circle(double cx, double cy, double r) {
    return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

Canvas::Inside ellipse(double cx, double cy, double rx, double ry) {
    return [=](double x, double y) {
        double dx = (x - cx) / rx, dy = (y - cy) / ry;
        return dx * dx + dy * dy <= 1;
    };
}

Canvas::Inside rounded_rect(double x0, double y0, double x1, double y1, double r) {
    return [=](double x, double y) {
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
}

Canvas::Inside triangle(double ax, double ay, double bx, double by, double cx, double cy) {
    return [=](double x, double y) {
        auto side = [&](double x0, double y0, double x1, double y1) { return (x1 - x0) * (y - y0) - (y1 - y0) * (x - x0); };
        double d1 = side(ax, ay, bx, by), d2 = side(bx, by, cx, cy), d3 = side(cx, cy, ax, ay);
        bool negative = d1 < 0 || d2 < 0 || d3 < 0, positive = d1 > 0 || d2 > 0 || d3 > 0;
        return !(negative && positive);
    };
}

// A ring segment opening to the right: the sound coming off the microphone.
Canvas::Inside arc(double cx, double cy, double r, double width) {
    return [=](double x, double y) {
        double d = std::hypot(x - cx, y - cy);
        return x > cx && std::fabs(y - cy) < (x - cx) * 1.2 && std::fabs(d - r) <= width / 2;
    };
}

constexpr Colour kPaper{0.94, 0.95, 0.96};
constexpr Colour kInk{0.17, 0.18, 0.21};
constexpr Colour kFeather{0.18, 0.29, 0.56};
constexpr Colour kBeak{0.95, 0.64, 0.23};
constexpr Colour kWhite{1, 1, 1};
constexpr Colour kMetal{0.35, 0.37, 0.42};
constexpr Colour kRed{0.90, 0.28, 0.30};

// The mascot, a small corvid facing right, at an offset and in a body and beak colour.
void draw_bird(Canvas& c, double ox, double oy, Colour body, Colour beak, Colour eye) {
    c.fill(triangle(ox + 6, oy + 26, ox - 2, oy + 34, ox + 8, oy + 33), body);  // tail
    c.fill(ellipse(ox + 13, oy + 26, 10.5, 8.5), body);
    c.fill(circle(ox + 19, oy + 15, 7), body);
    c.fill(triangle(ox + 24.5, oy + 12, ox + 32, oy + 15.5, ox + 24.5, oy + 18.5), beak);
    c.fill(circle(ox + 21, oy + 13.5, 1.6), eye);
}

shell::TrayIcon draw_idle() {
    Canvas c;
    c.fill(rounded_rect(1, 1, 43, 43, 9), kPaper);
    draw_bird(c, 6, 2, kInk, kInk, kPaper);
    return c.finish("idle");
}

shell::TrayIcon draw_recording(size_t n) {
    static constexpr double kPulse[kRecordingFrames] = {2.6, 3.4, 4.2, 3.4};
    Canvas c;
    c.fill(rounded_rect(1, 1, 43, 43, 9), kPaper);
    draw_bird(c, 2, 4, kFeather, kBeak, kWhite);
    // The microphone in front of the beak: head, stem and foot.
    c.fill(rounded_rect(34, 14, 40, 24, 3), kMetal);
    c.fill(rounded_rect(36.2, 24, 37.8, 33, 0.5), kMetal);
    c.fill(rounded_rect(33, 33, 41, 35, 1), kMetal);
    // Sound rings grow one per frame, and the red light pulses.
    for (size_t ring = 0; ring < n % kRecordingFrames; ++ring) c.fill(arc(37, 19, 5.5 + 2.5 * ring, 1.2), kRed, 0.7);
    c.fill(circle(8, 8, kPulse[n % kRecordingFrames]), kRed);
    return c.finish(fmt::format("recording-{}", n % kRecordingFrames));
}

}  // namespace

// Never destroyed: the activity animation copies them on the runtime's threads, which go on
// running while the process exits.
const shell::TrayIcon& idle_icon() {
    static const auto* icon = new shell::TrayIcon(draw_idle());
    return *icon;
}

const shell::TrayIcon& recording_frame(size_t n) {
    static const auto* frames = new std::array<shell::TrayIcon, kRecordingFrames>{
        draw_recording(0), draw_recording(1), draw_recording(2), draw_recording(3)};
    return (*frames)[n % kRecordingFrames];
}

}  // namespace corvane::app::tray
