#pragma once
// Where the tray card goes: under the point where the tray was last clicked, on the monitor that
// holds it (or the one the pointer is on), kept inside that monitor's edges; at the top-right
// corner of the primary monitor when nothing better is known. All in physical pixels.
#include "platform/shell/shell.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::app::tray {

struct PointF {
    double x = 0, y = 0;
    bool operator==(const PointF&) const = default;
};

// Card size and spacing in logical points; multiplied by the monitor's scale.
inline constexpr double kCardWidth = 316;
inline constexpr double kCardHeight = 168;
inline constexpr double kEdgeMargin = 6;
inline constexpr double kFallbackTop = 24;

struct PlacementInput {
    bool card_moved = false;              // the user dragged the card: it stays where it is
    std::optional<PointF> anchor;         // where the tray was last clicked
    std::vector<shell::Monitor> monitors;  // in the shell's order
    std::optional<shell::Point> cursor;
};

struct CardPlacement {
    std::optional<PointF> anchor;  // after moving it to the pointer's monitor
    shell::Monitor screen;
    double left = 0, top = 0;  // as computed
    int x = 0, y = 0;          // rounded half away from zero: where the window goes
};

// None when the card must not move: it was moved by the user, or no monitor can be chosen
// (nothing anchors it and no monitor is primary).
std::optional<CardPlacement> place_card(const PlacementInput& input);

// "anchor=Some((3000.0, 48.0)) screen=(0,0 3456x2234 @2) card=(2684,48)"
std::string placement_trace(const CardPlacement& placement);

}  // namespace corvane::app::tray
