#pragma once
// Citing a stretch of a video by time (from its WebVTT sidecar, else the live subtitles the
// viewer pushed), by sentence number or by words of its transcript sidecar
// ("{stem}.transcript.json" beside it).
#include "core/json.h"
#include "core/result.h"
#include "features/bridge/records.h"
#include "features/outlines/citations.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::outlines {

// Anchors: "sentence:3", "sentence:3..7" (or "3-7"), "text:words", else a time range
// ("time:" optional): "90", "1:00-1:30", "*" or nothing for every cue. Only time anchors fall
// back to the live cues, and only when the sidecar could not answer.
Result<Citation> cite_video_with_fallback(const std::filesystem::path& video, std::string_view anchor,
                                          const std::optional<std::vector<bridge::LiveCue>>& live_cues);

// The sentence and text anchors, answered from the transcript sidecar.
Result<Citation> cite_video_transcript(const std::filesystem::path& video, std::string_view anchor);

// Seconds from the first of the two members that is a number; a member whose name contains "ms"
// holds milliseconds.
std::optional<double> pluck_transcript_time(const json& value, std::string_view first, std::string_view second);

// "m:ss.mmm": whole minutes, then seconds and milliseconds (rounded to the millisecond; negative
// or undefined times give 0).
std::string format_cue_time(double seconds);

// Appends "[{index}] [{start}–{end}] {text}\n" for one transcript sentence.
void push_transcript_line(std::string& out, std::size_t index, const json& sentence);

}  // namespace corvane::outlines
