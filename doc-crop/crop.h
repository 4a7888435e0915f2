#pragma once
// The image pipeline of corvane-doc-crop: find the outline of a photographed document, keep the
// best one when it is convincing, straighten the document through its four corners and write it
// as a JPEG. Only this helper includes it (it brings OpenCV's core header along).

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace corvane::doc_crop {

// A point normalised to the image: 0 to 1 across its width and height, origin at the lower-left
// corner, y growing upward.
struct NormPoint {
    double x = 0;
    double y = 0;
};

// One found outline: a convex quadrilateral with a confidence from 0 to 1.
struct Outline {
    float confidence = 0;
    NormPoint top_left, top_right, bottom_left, bottom_right;
};

// Outlines found in a picture (any size, 8-bit grey or colour), best first; empty when there is
// none. The confidence multiplies how much of the picture the outline covers (full marks from a
// quarter of it), how rectangular it is, and how much the inside stands out from its
// surroundings.
std::vector<Outline> detect_documents(const cv::Mat& image);

// The gate: strictly above the 32-bit float nearest 0.4.
bool passes_gate(float confidence);

// A normalised corner in pixels of a w × h picture, still measured from the lower-left corner:
// (x·w, y·h), unrounded.
cv::Point2d denorm(NormPoint p, double w, double h);

// The document straightened: the quadrilateral through the four corners (pixels, lower-left
// origin) mapped onto an upright rectangle as wide and as high as its longer opposite edges.
// Throws cv::Exception when OpenCV cannot do it.
cv::Mat straighten(const cv::Mat& image, cv::Point2d top_left, cv::Point2d top_right, cv::Point2d bottom_left,
                   cv::Point2d bottom_right);

// The whole pipeline from the photograph at `input` to the JPEG at `output`: "cropped", or the
// reason code of the step that failed. The JPEG goes to "<output>.part" first and is renamed
// into place, so no half-written JPEG is ever found at `output`.
std::string run_pipeline(const std::string& input, const std::string& output);

}  // namespace corvane::doc_crop
