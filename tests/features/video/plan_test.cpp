/*
 * Checks how an edit recipe becomes a render plan: which stretches of the source survive, where a
 * source second lands in the output, when overlays show and which effects apply. Recipes are
 * written as JSON and go through the strict parser and the recipe reader first, so a badly typed
 * value reaches the planner just as the reader leaves it. The time and overlay tests share the
 * ranges 0–2 and 4–10, which is what a cut from 2 to 4 leaves of a ten-second source.
 */
#include "features/video/plan.h"

#include "core/json_strict.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::video {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Wraps the text, a JSON array of cards, in a minimal recipe. The checks are EXPECT and not ASSERT
// because ASSERT can only be used in functions that return void; a recipe that cannot be read is
// recorded as a failure and gives an empty list.
std::vector<EditCard> cards_from(const std::string& text) {
    auto value = parse_strict(R"({"source":"s","cards":)" + text + "}");
    EXPECT_TRUE(value) << value.error();
    auto recipe = read_edit_recipe(*value);
    EXPECT_TRUE(recipe) << recipe.error();
    return recipe ? recipe->cards : std::vector<EditCard>{};
}

// Cards apply one after another, each to what the earlier ones left, with times in source seconds
// throughout. Cutting 2–4 out of 0–10 leaves 0–2 and 4–10; the trim to 1–8 then narrows these to
// 1–2 and 4–8.
TEST(KeptRanges, TrimAndCutInterleaveInRecipeOrder) {
    using R = std::vector<KeptRange>;
    struct Case {
        std::string cards;
        R kept;
    };
    // A cut that is empty, reversed, disabled or has a start that is not a number changes nothing,
    // while a trim reaching outside the source is clamped to it. In the last row the cut leaves
    // 0–3 and 5–10, and the trim to 4–9.5 drops the first piece and shortens the second.
    const Case cases[] = {
        {R"([])", R{{0, 10}}},
        {R"([{"id":"a","kind":"cut","params":{"start":2,"end":4}}])", R{{0, 2}, {4, 10}}},
        {R"([{"id":"a","kind":"cut","params":{"start":2,"end":4}},{"id":"b","kind":"trim","params":{"start":1,"end":8}}])",
         R{{1, 2}, {4, 8}}},
        {R"([{"id":"a","kind":"cut","params":{"start":0,"end":10}}])", R{}},
        {R"([{"id":"a","kind":"cut","params":{"start":5,"end":5}}])", R{{0, 10}}},
        {R"([{"id":"a","kind":"cut","params":{"start":"2","end":4}}])", R{{0, 10}}},
        {R"([{"id":"a","kind":"cut","params":{"start":6,"end":4}}])", R{{0, 10}}},
        {R"([{"id":"a","kind":"trim","params":{"start":-3,"end":99}}])", R{{0, 10}}},
        {R"([{"id":"a","kind":"cut","enabled":false,"params":{"start":2,"end":4}}])", R{{0, 10}}},
        {R"([{"id":"a","kind":"cut","params":[2,4]}])", R{{0, 10}}},  // params of the wrong shape
        // Two cuts leave 0.5 ms between them: that sliver goes.
        {R"([{"id":"a","kind":"cut","params":{"start":2,"end":4}},{"id":"b","kind":"cut","params":{"start":4.0005,"end":6}}])",
         R{{0, 2}, {6, 10}}},
        // A trim after a cut keeps the source order of what is left.
        {R"([{"id":"a","kind":"cut","params":{"start":3,"end":5}},{"id":"b","kind":"trim","params":{"start":4,"end":9.5}}])",
         R{{5, 9.5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(kept_ranges(cards_from(c.cards), 10), c.kept) << c.cards;
}

// An output second is the length of the ranges before it plus the offset into its own range: 6
// gives 2 + (6 - 4) = 4. Both ends of a range count as inside it, so 2 and 4, the two sides of the
// cut, land on the same output second. Times in the gap or past the end have none.
TEST(MapTime, OutputSecondsOrNone) {
    const std::vector<KeptRange> ranges{{0, 2}, {4, 10}};
    struct Case {
        double t;
        std::optional<double> out;
    };
    const Case cases[] = {{0, 0.0}, {1.5, 1.5}, {2, 2.0}, {3, std::nullopt}, {4, 2.0}, {6, 4.0}, {10, 8.0}, {11, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(map_time(c.t, ranges), c.out) << c.t;
}

class OverlayPlan : public ::testing::Test {
protected:
    // Overlays whose image does not exist are dropped, so the file has to be there. Its content is
    // plain text, which means these tests hold only while planning does not decode the image.
    void SetUp() override { write_file(png_, "png"); }
    // The params argument is a run of JSON fields without braces, added after the png field. The
    // path is inserted without escaping, so it must not contain quotes or backslashes.
    std::string card(const std::string& kind, const std::string& params) {
        return R"({"id":"o","kind":")" + kind + R"(","params":{"png":")" + png_.string() + "\"" +
               (params.empty() ? "" : "," + params) + "}}";
    }
    // Must stay declared before png_, whose initializer uses it: members are built in declaration
    // order.
    TempDir dir_;
    fs::path png_ = dir_.path() / "cap.png";
    const std::vector<KeptRange> ranges_{{0, 2}, {4, 10}};
};

TEST_F(OverlayPlan, StaticOverlaysStopAtTheFirstCutTheyTouch) {
    struct Case {
        std::string card;
        std::optional<std::pair<double, double>> window;
        std::string pos;
    };
    // A start inside the removed part moves to its far side: 3–6 begins at source 4, which is
    // output 2, and ends at 4. A window that runs into the cut ends there, so 1–5 shows only for
    // 1–2. Without a pos a title is centred and a caption sits at bc, but a pos that is present
    // and unusable, such as null or an x without y, gives bc for a title too.
    const Case cases[] = {
        {card("caption", R"("start":3,"end":6)"), std::pair{2.0, 4.0}, "bc"},
        {card("caption", R"("start":1,"end":5)"), std::pair{1.0, 2.0}, "bc"},
        {card("caption", R"("start":2.5,"end":3.5)"), std::nullopt, ""},
        {card("title", R"("start":0,"end":1)"), std::pair{0.0, 1.0}, "center"},
        {card("caption", R"("start":0,"end":1,"pos":"tl")"), std::pair{0.0, 1.0}, "tl"},
        {card("caption", R"("start":0,"end":1,"pos":{"x":100})"), std::pair{0.0, 1.0}, "bc"},
        {card("title", R"("start":0,"end":1,"pos":null)"), std::pair{0.0, 1.0}, "bc"},
        {card("caption", R"("start":0,"end":1,"pos":{"x":100,"y":50})"), std::pair{0.0, 1.0}, "custom"},
        {card("caption", R"("start":"0","end":1)"), std::nullopt, ""},
        {R"({"id":"o","kind":"caption","params":{"png":"/no/such.png","start":0,"end":1}})", std::nullopt, ""},
        {R"({"id":"o","kind":"caption","enabled":false,"params":{"png":")" + png_.string() + R"(","start":0,"end":1}})",
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto overlays = plan_overlays(cards_from("[" + c.card + "]"), ranges_);
        // A row without a window expects the card to yield no overlay at all, not one with an
        // empty window.
        if (!c.window) {
            EXPECT_TRUE(overlays.empty()) << c.card;
            continue;
        }
        // Has to be fatal, since the lines below index the first element.
        ASSERT_EQ(overlays.size(), 1u) << c.card;
        EXPECT_DOUBLE_EQ(overlays[0].start, c.window->first) << c.card;
        EXPECT_DOUBLE_EQ(overlays[0].end, c.window->second) << c.card;
        EXPECT_EQ(overlays[0].pos, c.pos) << c.card;
        EXPECT_FALSE(overlays[0].keyframes) << c.card;
        // Explicit coordinates go with the custom position alone; named positions must leave them
        // unset.
        EXPECT_EQ(overlays[0].xy.has_value(), c.pos == "custom") << c.card;
    }
}

TEST_F(OverlayPlan, MotionPathsNeedTwoMappablePoints) {
    // One of three points lies in the removed part: two stay, sorted by output time.
    auto motion = plan_overlays(
        cards_from("[" + card("caption", R"("start":0,"end":9,"pos":[{"t":6,"x":5,"y":6},{"t":3,"x":1,"y":1},{"t":1,"x":3,"y":4}])") + "]"),
        ranges_);
    ASSERT_EQ(motion.size(), 1u);
    EXPECT_EQ(motion[0].pos, "motion");
    ASSERT_TRUE(motion[0].keyframes);
    ASSERT_EQ(motion[0].keyframes->size(), 2u);
    // Source 6 maps to 2 + (6 - 4) = 4 and source 1 stays 1, while 3 falls in the gap. The card
    // lists the later point first, so this also fails if the points are not sorted.
    EXPECT_DOUBLE_EQ((*motion[0].keyframes)[0].t, 1);
    EXPECT_DOUBLE_EQ((*motion[0].keyframes)[1].t, 4);
    // The window comes from the first and last keyframe and not from the card's own start 0 and
    // end 9.
    EXPECT_DOUBLE_EQ(motion[0].start, 1);
    EXPECT_DOUBLE_EQ(motion[0].end, 4);

    // Only one mappable point: a static overlay at the bottom centre.
    auto single = plan_overlays(
        cards_from("[" + card("caption", R"("start":0,"end":1,"pos":[{"t":1,"x":3,"y":4},{"t":3,"x":1,"y":1}])") + "]"),
        ranges_);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].pos, "bc");
    EXPECT_FALSE(single[0].keyframes);

    // Two points at the same output time make no path at all.
    auto still = plan_overlays(
        cards_from("[" + card("caption", R"("start":0,"end":1,"pos":[{"t":1,"x":3,"y":4},{"t":1,"x":1,"y":1}])") + "]"),
        ranges_);
    // Both points map, so this is not the fallback above: a path of zero length drops the overlay
    // instead of making it static.
    EXPECT_TRUE(still.empty());
}

TEST(Effects, LastSpeedAndZoomWinFadeByAnyCard) {
    struct Case {
        std::string cards;
        std::optional<std::string> kenburns;
        bool fade, speed_on;
        double speed;
        std::size_t ai;
    };
    // The last enabled card decides even when its value is unusable: a factor of "x" after 2
    // switches speed off, and a kenburns card without params turns an earlier "out" back into
    // "in". A factor within a small distance of 1, here 1.0005, counts as no change. Ai cards
    // count when enabled, even with an empty script or no params.
    const Case cases[] = {
        {R"([])", std::nullopt, false, false, 1, 0},
        {R"([{"id":"a","kind":"speed","params":{"factor":2}},{"id":"b","kind":"speed","params":{"factor":0.5}}])",
         std::nullopt, false, true, 0.5, 0},
        {R"([{"id":"a","kind":"speed","params":{"factor":1.0005}}])", std::nullopt, false, false, 1.0005, 0},
        {R"([{"id":"a","kind":"speed","params":{"factor":2}},{"id":"b","kind":"speed","params":{"factor":"x"}}])",
         std::nullopt, false, false, 1, 0},
        {R"([{"id":"a","kind":"speed","enabled":false,"params":{"factor":2}}])", std::nullopt, false, false, 1, 0},
        {R"([{"id":"a","kind":"kenburns","params":{"mode":7}}])", "in", false, false, 1, 0},
        {R"([{"id":"a","kind":"kenburns","params":{"mode":"out"}},{"id":"b","kind":"kenburns"}])", "in", false, false, 1, 0},
        {R"([{"id":"a","kind":"kenburns","params":{"mode":"out"}}])", "out", false, false, 1, 0},
        {R"([{"id":"a","kind":"fade"},{"id":"b","kind":"fade","enabled":false}])", std::nullopt, true, false, 1, 0},
        {R"([{"id":"a","kind":"ai","params":{"script":""}},{"id":"b","kind":"ai"},{"id":"c","kind":"ai","enabled":false}])",
         std::nullopt, false, false, 1, 2},
    };
    for (const auto& c : cases) {
        auto cards = cards_from(c.cards);
        auto effects = plan_effects(cards);
        EXPECT_EQ(effects.kenburns, c.kenburns) << c.cards;
        EXPECT_EQ(effects.fade, c.fade) << c.cards;
        EXPECT_EQ(effects.speed_on, c.speed_on) << c.cards;
        // The factor matters only when speed is on, so the rows with speed off check the switch
        // and not the number.
        if (c.speed_on) {
            EXPECT_DOUBLE_EQ(effects.speed, c.speed) << c.cards;
        }
        EXPECT_EQ(effects.ai_cards.size(), c.ai) << c.cards;
    }
}

}  // namespace
}  // namespace corvane::video
