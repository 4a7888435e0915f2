#pragma once
// The render plan of a recipe: which source ranges stay (in output order), the image overlays on
// the output timeline, the Ken Burns mode, fade, speed and the AI script cards. Pure rules,
// apart from checking that overlay images exist.
#include "features/video/recipe.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::video {

using KeptRange = std::pair<double, double>;  // source seconds, start < end

struct Keyframe {
    double t = 0, x = 0, y = 0;
};

struct OverlaySpec {
    std::string png;
    std::optional<std::pair<double, double>> xy;  // the image's centre in frame pixels
    std::string pos = "bc";                        // a placement name; unknown names mean "bc"
    std::optional<std::vector<Keyframe>> keyframes;
    double start = 0, end = 0;  // output seconds
};

// Starts from (0, duration); trim and cut cards apply in recipe order; slivers of 1 ms or less
// are dropped.
std::vector<KeptRange> kept_ranges(const std::vector<EditCard>& cards, double duration);
// A source second on the output timeline; none when it lies in a removed part.
std::optional<double> map_time(double t, const std::vector<KeptRange>& ranges);
// Caption and title cards as overlays, in card order.
std::vector<OverlaySpec> plan_overlays(const std::vector<EditCard>& cards, const std::vector<KeptRange>& ranges);

struct Effects {
    std::optional<std::string> kenburns;
    bool fade = false;
    double speed = 1;
    bool speed_on = false;
    std::vector<const EditCard*> ai_cards;
};
Effects plan_effects(const std::vector<EditCard>& cards);

}  // namespace corvane::video
