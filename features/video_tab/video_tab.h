#pragma once
// The video the user has open in a window, as the front-end last reported it: its facts, its
// play position and last still, and seeking it. Also the WebVTT readers the video outline and
// citation use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::video_tab {

// One timestamp: "90", "1:30" or "01:02:03.5". Each colon-separated piece is a plain decimal
// number (sign, fraction and exponent allowed; inf and nan words too); no white space, no
// decimal comma. Other piece counts give nothing.
std::optional<double> parse_ts(std::string_view text);

struct VttCue {
    std::string text;  // the cue's lines joined by "\n", kept as written
    double start = 0;
    double end = 0;
    bool operator==(const VttCue&) const = default;
};

// Every cue of a WebVTT text whose timing line reads, in file order; never fails.
std::vector<VttCue> parse_vtt(std::string_view text);

// video_info, video_position, video_thumbnail and video_seek.
void register_kind_handlers();

}  // namespace corvane::video_tab
