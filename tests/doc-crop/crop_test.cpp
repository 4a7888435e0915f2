#include "doc-crop/crop.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace corvane::doc_crop {
namespace {

TEST(DocCropGate, OnlyStrictlyAboveTheFloatNearestPointFourPasses) {
    const float nearest = 0.4f;
    struct Case {
        float confidence;
        bool passes;
    };
    const Case cases[] = {
            {nearest, false},
            {std::nextafter(nearest, 0.0f), false},
            {std::nextafter(nearest, 1.0f), true},
            {0.0f, false},
            {1.0f, true},
            {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(passes_gate(c.confidence), c.passes) << c.confidence;
}

TEST(DocCropDenorm, ScalesEachAxisWithoutRounding) {
    struct Case {
        NormPoint in;
        cv::Point2d out;
    };
    const Case cases[] = {
            {{0.25, 0.5}, {1000, 1500}},
            {{0, 1}, {0, 3000}},
            {{1, 1}, {4000, 3000}},
            {{0, 0}, {0, 0}},
            {{1, 0}, {4000, 0}},
            {{0.33333, 0.1}, {1333.32, 300}},
    };
    for (const auto& c : cases) {
        auto p = denorm(c.in, 4000, 3000);
        EXPECT_DOUBLE_EQ(p.x, c.out.x);
        EXPECT_DOUBLE_EQ(p.y, c.out.y);
    }
}

// A light page (with a dark square near its top-left corner) on a dark background, its corners
// given in image rows (top-left, top-right, bottom-right, bottom-left).
cv::Mat photo(cv::Size size, std::vector<cv::Point> page, cv::Scalar background = {40, 35, 30}) {
    cv::Mat image(size, CV_8UC3, background);
    cv::fillConvexPoly(image, page, cv::Scalar(235, 240, 244), cv::LINE_AA);
    cv::Point2f from[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    cv::Point2f to[4];
    for (int i = 0; i < 4; ++i) to[i] = cv::Point2f(static_cast<float>(page[i].x), static_cast<float>(page[i].y));
    cv::Mat map = cv::getPerspectiveTransform(from, to);
    std::vector<cv::Point2f> square = {{0.05f, 0.05f}, {0.15f, 0.05f}, {0.15f, 0.15f}, {0.05f, 0.15f}}, mapped;
    cv::perspectiveTransform(square, mapped, map);
    std::vector<cv::Point> marker(mapped.begin(), mapped.end());
    cv::fillConvexPoly(image, marker, cv::Scalar(10, 10, 10));
    return image;
}

TEST(DocCropDetect, FindsThePageWithItsCornersFromTheLowerLeft) {
    // 1600 × 1200: detection works on a copy scaled to 800 pixels, corners still come back
    // normalised to the whole picture.
    const cv::Size size(1600, 1200);
    const std::vector<cv::Point> page = {{420, 150}, {1230, 230}, {1160, 1080}, {360, 990}};
    auto found = detect_documents(photo(size, page));
    ASSERT_FALSE(found.empty());
    const Outline& best = found.front();
    EXPECT_TRUE(passes_gate(best.confidence)) << best.confidence;
    EXPECT_LE(best.confidence, 1.0f);
    const NormPoint got[] = {best.top_left, best.top_right, best.bottom_right, best.bottom_left};
    for (int i = 0; i < 4; ++i) {
        // Normalised with the origin at the lower left: y = 1 - row / height.
        EXPECT_NEAR(got[i].x, page[i].x / 1600.0, 0.01) << "corner " << i;
        EXPECT_NEAR(got[i].y, 1.0 - page[i].y / 1200.0, 0.01) << "corner " << i;
    }
}

TEST(DocCropDetect, NothingConvincingInPicturesWithoutAPage) {
    struct Case {
        const char* what;
        cv::Mat image;
    };
    cv::Mat speck(600, 800, CV_8UC3, cv::Scalar(40, 40, 40));
    cv::rectangle(speck, cv::Rect(100, 100, 80, 60), cv::Scalar(240, 240, 240), cv::FILLED);  // 1 % of it
    cv::Mat faint(600, 800, CV_8UC3, cv::Scalar(120, 120, 120));
    cv::rectangle(faint, cv::Rect(150, 100, 500, 400), cv::Scalar(126, 126, 126), cv::FILLED);
    const Case cases[] = {
            {"uniform", cv::Mat(600, 800, CV_8UC3, cv::Scalar(200, 200, 200))},
            {"a small bright patch", speck},
            {"a page that hardly differs from the table", faint},
    };
    for (const auto& c : cases) {
        auto found = detect_documents(c.image);
        EXPECT_TRUE(found.empty() || !passes_gate(found.front().confidence))
                << c.what << ": " << (found.empty() ? 0.0f : found.front().confidence);
    }
}

TEST(DocCropStraighten, MapsTheOutlineOntoAnUprightRectangle) {
    const cv::Size size(1000, 800);
    const std::vector<cv::Point> page = {{200, 100}, {820, 160}, {780, 700}, {160, 640}};
    cv::Mat image = photo(size, page);
    // Corners in pixels from the lower-left corner, as the pipeline hands them over.
    auto flip = [&](cv::Point p) { return cv::Point2d(p.x, size.height - p.y); };
    cv::Mat out = straighten(image, flip(page[0]), flip(page[1]), flip(page[3]), flip(page[2]));
    // As wide and as high as the longer opposite edges.
    EXPECT_EQ(out.cols, static_cast<int>(std::lround(std::hypot(620.0, 60.0))));
    EXPECT_EQ(out.rows, static_cast<int>(std::lround(std::max(std::hypot(40.0, 540.0), std::hypot(40.0, 540.0)))));
    // The marker lands in the top-left tenth; the rest of the corners are page.
    auto mean_at = [&](double fx, double fy) {
        cv::Rect cell(static_cast<int>(fx * out.cols), static_cast<int>(fy * out.rows), out.cols / 20, out.rows / 20);
        return cv::mean(out(cell))[0];
    };
    EXPECT_LT(mean_at(0.08, 0.08), 60);
    EXPECT_GT(mean_at(0.85, 0.05), 200);
    EXPECT_GT(mean_at(0.05, 0.85), 200);
    EXPECT_GT(mean_at(0.85, 0.85), 200);
}

TEST(DocCropStraighten, AnOutlineWithoutSizeIsRefused) {
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Point2d p(50, 50);
    EXPECT_THROW(straighten(image, p, p, p, p), cv::Exception);
}

}  // namespace
}  // namespace corvane::doc_crop
