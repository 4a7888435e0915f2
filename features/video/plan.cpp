/*
 * Turns the enabled cards of a recipe into a render plan. The kept source ranges come first,
 * because map_time and plan_overlays need them to move source seconds onto the shortened output
 * timeline; plan_effects looks at the cards alone. Cards with missing or mistyped numbers are
 * skipped or fall back to defaults, so planning reports no errors. The mapped times do not include
 * the speed factor, which is handed on separately in Effects.
 */
#include "features/video/plan.h"

#include "features/video/frame.h"

#include <algorithm>
#include <cmath>

namespace corvane::video {

namespace {

// Slack in seconds for times that rounding has moved just across a range edge.
constexpr double kEps = 1e-9;

// Any JSON number; everything else counts as absent.
std::optional<double> number(const json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<double> number_of(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

const json* member(const json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

}  // namespace

// Each card cuts down what the earlier ones left. With a duration of 10, a trim of 2 to 8 leaves
// (2, 8), and a cut of 4 to 5 then leaves (2, 4) and (5, 8). Ranges stay sorted and apart, which
// map_time relies on.
std::vector<KeptRange> kept_ranges(const std::vector<EditCard>& cards, double duration) {
    std::vector<KeptRange> ranges{{0.0, duration}};
    for (const auto& card : cards) {
        if (!card.enabled || (card.kind != "trim" && card.kind != "cut")) continue;
        auto start = number(card.params, "start");
        auto end = number(card.params, "end");
        if (!start || !end || !(*start < *end)) continue;
        // Clamping can turn a card that lies outside the video inside out, such as 12 to 15
        // becoming 12 to 10. A trim then keeps nothing, while a cut matches no range and changes
        // nothing.
        double s = std::max(*start, 0.0);
        double e = std::min(*end, duration);
        std::vector<KeptRange> next;
        for (auto [a, b] : ranges) {
            if (card.kind == "trim") {
                double na = std::max(a, s), nb = std::min(b, e);
                if (nb > na) next.emplace_back(na, nb);
            } else if (a < e && s < b) {
                // A cut inside a range leaves both ends, one at an edge leaves one, and one
                // covering the range leaves none.
                if (a < s) next.emplace_back(a, s);
                if (e < b) next.emplace_back(e, b);
            } else {
                next.emplace_back(a, b);
            }
        }
        ranges = std::move(next);
    }
    // Runs after the last card, so it also drops a video of zero duration; callers can get an
    // empty list.
    std::erase_if(ranges, [](const KeptRange& r) { return !(r.second - r.first > 0.001); });
    return ranges;
}

// Adds up the lengths of the ranges before the one holding t. With (2, 4) and (5, 8), second 6
// gives 2 + 1 = 3, and 4.5 gives none.
std::optional<double> map_time(double t, const std::vector<KeptRange>& ranges) {
    double passed = 0;
    for (auto [a, b] : ranges) {
        // The max keeps a time a hair before the range start from landing before the output of
        // that range.
        if (a - kEps <= t && t <= b + kEps) return passed + std::max(t - a, 0.0);
        passed += b - a;
    }
    return std::nullopt;
}

std::vector<OverlaySpec> plan_overlays(const std::vector<EditCard>& cards, const std::vector<KeptRange>& ranges) {
    std::vector<OverlaySpec> overlays;
    for (const auto& card : cards) {
        if (!card.enabled || (card.kind != "caption" && card.kind != "title")) continue;
        auto start = number(card.params, "start");
        auto end = number(card.params, "end");
        const json* png = member(card.params, "png");
        // start and end are needed even by a moving overlay, although its times come from its
        // keyframes.
        if (!start || !end || !png || !png->is_string()) continue;
        const std::string image = png->get<std::string>();
        if (!is_file(image)) continue;
        const json* pos = member(card.params, "pos");

        if (pos && pos->is_array()) {
            std::vector<Keyframe> points;
            for (const auto& point : *pos) {
                auto t = number_of(point, "t"), x = number_of(point, "x"), y = number_of(point, "y");
                if (!t || !x || !y) continue;
                // Keyframes in removed parts are dropped, so the motion runs straight between the
                // remaining neighbours.
                if (auto mapped = map_time(*t, ranges)) points.push_back({*mapped, *x, *y});
            }
            if (points.size() >= 2) {
                std::stable_sort(points.begin(), points.end(), [](const Keyframe& a, const Keyframe& b) { return a.t < b.t; });
                // Points that all share one moment span no time, so the card gives no overlay.
                // With fewer than two points left, the card goes on as a still image instead, and
                // its array position ends up as "bc".
                if (points.back().t > points.front().t) {
                    OverlaySpec motion;
                    motion.png = image;
                    motion.pos = "motion";
                    motion.start = points.front().t;
                    motion.end = points.back().t;
                    motion.keyframes = std::move(points);
                    overlays.push_back(std::move(motion));
                }
                continue;
            }
        }

        // The overlay is tied to the first kept range it overlaps by more than the slack. With (2,
        // 4) and (5, 8), a caption from 4.5 to 6 touches the second range, is clamped to 5 to 6
        // and shows from 2 to 3 in the output.
        const KeptRange* touched = nullptr;
        for (const auto& range : ranges)
            if (*end > range.first + kEps && *start < range.second - kEps) {
                touched = &range;
                break;
            }
        if (!touched) continue;
        auto s = map_time(std::max(*start, touched->first), ranges);
        auto e = map_time(std::min(*end, touched->second), ranges);
        if (!s || !e || !(*e > *s)) continue;

        OverlaySpec overlay;
        overlay.png = image;
        overlay.start = *s;
        overlay.end = *e;
        if (!pos) {
            overlay.pos = card.kind == "title" ? "center" : "bc";
        } else if (pos->is_string()) {
            overlay.pos = pos->get<std::string>();
        } else if (auto x = number_of(*pos, "x"), y = number_of(*pos, "y"); x && y) {
            overlay.pos = "custom";
            overlay.xy = std::pair{*x, *y};
        } else {
            overlay.pos = "bc";
        }
        overlays.push_back(std::move(overlay));
    }
    return overlays;
}

Effects plan_effects(const std::vector<EditCard>& cards) {
    Effects effects;
    const EditCard* speed = nullptr;
    for (const auto& card : cards) {
        if (!card.enabled) continue;
        if (card.kind == "kenburns") {
            const json* mode = member(card.params, "mode");
            effects.kenburns = mode && mode->is_string() ? mode->get<std::string>() : std::string("in");
        } else if (card.kind == "fade") {
            effects.fade = true;
        } else if (card.kind == "speed") {
            // Only the last enabled speed card counts: if its factor is not a number, the speed
            // stays 1 whatever earlier cards said.
            speed = &card;
        } else if (card.kind == "ai") {
            // These point into the caller's vector, so cards must outlive the Effects and must not
            // be resized meanwhile.
            effects.ai_cards.push_back(&card);
        }
    }
    if (speed)
        if (auto factor = number(speed->params, "factor")) {
            effects.speed = *factor;
            // A factor within 0.001 of 1 counts as no speed change, though speed itself still
            // holds it.
            effects.speed_on = std::abs(*factor - 1) > 0.001;
        }
    return effects;
}

}  // namespace corvane::video
