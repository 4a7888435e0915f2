#include "doc-crop/crop.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace corvane::doc_crop {

namespace {

// Detection works on a copy at most this many pixels on its longer side: enough for a page's
// outline, and the time stays the same for a 48-megapixel photograph.
constexpr int kDetectSide = 800;
// Outlines covering less of the picture than this are noise or a detail on the page.
constexpr double kMinAreaShare = 0.05;
// Full marks for size from this share on: documents are photographed to fill the frame.
constexpr double kFullAreaShare = 0.25;
// Full marks for contrast from this difference in mean brightness between inside and around.
constexpr double kFullContrast = 64.0;

double distance(cv::Point2d a, cv::Point2d b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The four corners in a fixed cyclic order: top-left, top-right, bottom-right, bottom-left
// (image rows grow downward). Sorting by angle around the centre keeps the order cyclic for any
// rotation; the start is the corner nearest the picture's top-left.
std::vector<cv::Point2d> clockwise_from_top_left(const std::vector<cv::Point>& quad) {
    cv::Point2d centre(0, 0);
    for (const auto& p : quad) centre += cv::Point2d(p.x, p.y);
    centre *= 1.0 / static_cast<double>(quad.size());
    std::vector<cv::Point2d> points;
    for (const auto& p : quad) points.emplace_back(p.x, p.y);
    std::sort(points.begin(), points.end(), [&](cv::Point2d a, cv::Point2d b) {
        return std::atan2(a.y - centre.y, a.x - centre.x) < std::atan2(b.y - centre.y, b.x - centre.x);
    });
    auto first = std::min_element(points.begin(), points.end(),
                                  [](cv::Point2d a, cv::Point2d b) { return a.x + a.y < b.x + b.y; });
    std::rotate(points.begin(), first, points.end());
    return points;
}

// How much the inside of the outline stands out from a band just around it, from 0 to 1.
double edge_contrast(const cv::Mat& grey, const std::vector<cv::Point>& quad) {
    cv::Mat inside = cv::Mat::zeros(grey.size(), CV_8U);
    cv::fillConvexPoly(inside, quad, cv::Scalar(255));
    int band = std::max(3, static_cast<int>(0.03 * std::min(grey.cols, grey.rows)));
    cv::Mat grown;
    cv::dilate(inside, grown, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * band + 1, 2 * band + 1)));
    cv::Mat around = grown & ~inside;
    if (cv::countNonZero(around) == 0) return 0;  // the outline is the whole picture
    double in = cv::mean(grey, inside)[0];
    double out = cv::mean(grey, around)[0];
    return std::min(1.0, std::abs(in - out) / kFullContrast);
}

void add_candidates(const cv::Mat& grey, const cv::Mat& mask, std::vector<Outline>& found) {
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const double picture = static_cast<double>(grey.cols) * grey.rows;
    for (const auto& contour : contours) {
        std::vector<cv::Point> quad;
        cv::approxPolyDP(contour, quad, 0.02 * cv::arcLength(contour, true), true);
        if (quad.size() != 4 || !cv::isContourConvex(quad)) continue;
        double area = std::abs(cv::contourArea(quad));
        if (area < kMinAreaShare * picture) continue;
        double box = cv::minAreaRect(quad).size.area();
        double rectangular = box > 0 ? std::min(1.0, area / box) : 0;
        double size = std::min(1.0, area / picture / kFullAreaShare);
        Outline outline;
        outline.confidence = static_cast<float>(size * rectangular * edge_contrast(grey, quad));
        auto corners = clockwise_from_top_left(quad);
        auto norm = [&](cv::Point2d p) { return NormPoint{p.x / grey.cols, 1.0 - p.y / grey.rows}; };
        outline.top_left = norm(corners[0]);
        outline.top_right = norm(corners[1]);
        outline.bottom_right = norm(corners[2]);
        outline.bottom_left = norm(corners[3]);
        found.push_back(outline);
    }
}

bool write_all(int fd, const std::vector<uchar>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The bytes to "<path>.part", then renamed over `path`: a reader never finds half a JPEG there.
bool write_replacing(const std::string& path, const std::vector<uchar>& bytes) {
    const std::string part = path + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(part.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(part.c_str());
    return ok;
}

}  // namespace

std::vector<Outline> detect_documents(const cv::Mat& image) {
    cv::Mat grey;
    if (image.channels() == 3) cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else if (image.channels() == 4) cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    else grey = image;
    if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U);

    const double scale = std::min(1.0, static_cast<double>(kDetectSide) / std::max(grey.cols, grey.rows));
    cv::Mat small;
    if (scale < 1) cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
    else small = grey;
    cv::Mat blurred;
    cv::GaussianBlur(small, blurred, cv::Size(5, 5), 0);

    std::vector<Outline> found;
    // Edges find a page on any background; a page that is lighter or darker than a busy
    // background, whose edges run into the page's, is found by its brightness instead.
    cv::Mat edges;
    cv::Canny(blurred, edges, 50, 150);
    cv::dilate(edges, edges, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    add_candidates(blurred, edges, found);
    cv::Mat light, dark;
    cv::GaussianBlur(small, blurred, cv::Size(9, 9), 0);
    cv::threshold(blurred, light, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    cv::morphologyEx(light, light, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    add_candidates(blurred, light, found);
    cv::bitwise_not(light, dark);
    add_candidates(blurred, dark, found);

    std::stable_sort(found.begin(), found.end(),
                     [](const Outline& a, const Outline& b) { return a.confidence > b.confidence; });
    return found;
}

bool passes_gate(float confidence) { return confidence > 0.4f; }

cv::Point2d denorm(NormPoint p, double w, double h) { return {p.x * w, p.y * h}; }

cv::Mat straighten(const cv::Mat& image, cv::Point2d top_left, cv::Point2d top_right, cv::Point2d bottom_left,
                   cv::Point2d bottom_right) {
    // The corners count from the lower-left corner; OpenCV's rows count from the top.
    const double h = image.rows;
    auto grid = [h](cv::Point2d p) { return cv::Point2f(static_cast<float>(p.x), static_cast<float>(h - p.y)); };
    const cv::Point2f tl = grid(top_left), tr = grid(top_right), bl = grid(bottom_left), br = grid(bottom_right);
    const double width = std::max(distance(tl, tr), distance(bl, br));
    const double height = std::max(distance(tl, bl), distance(tr, br));
    const int cols = static_cast<int>(std::lround(width));
    const int rows = static_cast<int>(std::lround(height));
    if (cols < 1 || rows < 1 || cols > image.cols * 4 || rows > image.rows * 4)
        CV_Error(cv::Error::StsBadSize, "the outline has no usable size");
    const cv::Point2f from[] = {tl, tr, br, bl};
    const float right = static_cast<float>(std::max(cols - 1, 1)), bottom = static_cast<float>(std::max(rows - 1, 1));
    const cv::Point2f to[] = {{0, 0}, {right, 0}, {right, bottom}, {0, bottom}};
    cv::Mat transform = cv::getPerspectiveTransform(from, to);
    cv::Mat out;
    cv::warpPerspective(image, out, transform, cv::Size(cols, rows), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

std::string run_pipeline(const std::string& input, const std::string& output) {
    cv::Mat image;
    try {
        image = cv::imread(input, cv::IMREAD_COLOR);  // applies a stored orientation
    } catch (...) {
        return "no-image";
    }
    if (image.empty()) return "no-image";

    std::vector<Outline> found;
    try {
        found = detect_documents(image);
    } catch (...) {
        return "detect-failed";
    }
    // Only the best outline counts, and only when it is convincing.
    if (found.empty() || !passes_gate(found.front().confidence)) return "no-document";
    const Outline& first = found.front();

    const double w = image.cols, h = image.rows;
    cv::Mat corrected;
    try {
        corrected = straighten(image, denorm(first.top_left, w, h), denorm(first.top_right, w, h),
                               denorm(first.bottom_left, w, h), denorm(first.bottom_right, w, h));
    } catch (...) {
        return "no-output";
    }
    if (corrected.empty()) return "no-output";

    cv::Mat rendered;
    try {
        if (corrected.type() == CV_8UC3) rendered = corrected;
        else corrected.convertTo(rendered, CV_8U);
    } catch (...) {
        return "no-cgimage";
    }
    if (rendered.empty()) return "no-cgimage";

    std::vector<uchar> jpeg;
    try {
        if (!cv::imencode(".jpg", rendered, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90})) return "no-jpeg";
    } catch (...) {
        return "no-jpeg";
    }
    if (jpeg.empty()) return "no-jpeg";

    if (!write_replacing(output, jpeg)) return "write-failed";
    return "cropped";
}

}  // namespace corvane::doc_crop
