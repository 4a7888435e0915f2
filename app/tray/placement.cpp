#include "app/tray/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvane::app::tray {

namespace {

double right_edge(const shell::Monitor& m) { return static_cast<double>(m.x) + m.width; }

bool spans_x(const shell::Monitor& m, double x) { return m.x <= x && x < right_edge(m); }

bool contains(const shell::Monitor& m, shell::Point p) {
    return m.x <= p.x && p.x < m.x + m.width && m.y <= p.y && p.y < m.y + m.height;
}

// A number as the trace writes a coordinate: whole numbers without a fraction.
std::string plain(double v) { return fmt::format("{}", v); }

// The same with ".0" on whole numbers, as the optional anchor is written.
std::string with_fraction(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

}  // namespace

std::optional<CardPlacement> place_card(const PlacementInput& input) {
    if (input.card_moved) return std::nullopt;

    std::optional<PointF> anchor = input.anchor;
    const shell::Monitor* screen = nullptr;
    if (anchor) {
        auto it = std::find_if(input.monitors.begin(), input.monitors.end(),
                               [&](const shell::Monitor& m) { return spans_x(m, anchor->x); });
        if (it != input.monitors.end()) screen = &*it;
    }
    if (!screen) {
        auto it = std::find_if(input.monitors.begin(), input.monitors.end(),
                               [](const shell::Monitor& m) { return m.primary; });
        if (it == input.monitors.end()) return std::nullopt;
        screen = &*it;
    }

    // The pointer is where the user is looking: a card on another monitor moves over to it, at
    // the same distance from that monitor's right edge.
    if (input.cursor) {
        auto it = std::find_if(input.monitors.begin(), input.monitors.end(),
                               [&](const shell::Monitor& m) { return contains(m, *input.cursor); });
        if (it != input.monitors.end()) {
            const shell::Monitor& pointed = *it;
            if (pointed.x != screen->x || pointed.y != screen->y) {
                double from_x = anchor ? anchor->x : right_edge(*screen);
                anchor = PointF{from_x - right_edge(*screen) + right_edge(pointed),
                                pointed.y + kFallbackTop * pointed.scale};
            }
            screen = &pointed;
        }
    }

    const double s = screen->scale;
    const double width = kCardWidth * s;
    const double margin = kEdgeMargin * s;
    const double screen_x = screen->x, screen_y = screen->y;

    CardPlacement out;
    out.anchor = anchor;
    out.screen = *screen;
    out.top = anchor && screen_y < anchor->y && anchor->y < screen_y + screen->height ? anchor->y
                                                                                       : screen_y + kFallbackTop * s;
    double centre = anchor ? anchor->x : right_edge(*screen) - width / 2 - margin;
    double low = screen_x + margin;
    double high = std::max(screen_x + screen->width - width - margin, low);
    out.left = std::clamp(centre - width / 2, low, high);
    out.x = static_cast<int>(std::round(out.left));
    out.y = static_cast<int>(std::round(out.top));
    return out;
}

std::string placement_trace(const CardPlacement& p) {
    std::string anchor = p.anchor ? fmt::format("Some(({}, {}))", with_fraction(p.anchor->x), with_fraction(p.anchor->y))
                                  : std::string("None");
    return fmt::format("anchor={} screen=({},{} {}x{} @{}) card=({},{})", anchor, p.screen.x, p.screen.y,
                       p.screen.width, p.screen.height, plain(p.screen.scale), plain(p.left), plain(p.top));
}

}  // namespace corvane::app::tray
