#pragma once
// Agents' notes on the user's audio and video files, kept beside them without touching the
// media: labelled audio segments, video chapters and review markers, each a JSON array in
// "<folder>/.corvane/{segments,chapters,bookmarks}/<NFC stem>.json"; plus shifting the cues of a
// subtitle file and searching a recording's transcript for quotes.
//
// Every operation takes a path the path guard has already resolved. Writes go through a
// temporary file and a rename, one writer per file at a time in this process, and are refused
// when another program changed the file since it was read.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "features/confine/confine.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::media_sidecars {

namespace fs = std::filesystem;

struct SegmentRecord {
    double end_sec = 0;
    std::string file;
    std::string id;
    std::optional<std::string> label;
    std::optional<std::string> reason;
    double start_sec = 0;
    std::int64_t ts = 0;
};

struct ChapterRecord {
    double end_sec = 0;
    std::string file;
    std::string id;
    double start_sec = 0;
    std::optional<std::string> summary;
    std::string title;
    std::int64_t ts = 0;
};

struct MarkerRecord {
    std::int64_t created_at = 0;  // "createdAt"
    std::string id;
    std::string kind;
    std::optional<std::string> label;
    std::optional<std::string> note;
    double t = 0;
};

// The answer of the three creating operations: the record added, where it was stored, and how
// many records the file holds now.
struct SidecarAnswer {
    json entry;
    std::string sidecar;
    std::uint64_t total = 0;
};

struct SubtitleAnswer {
    double offset_sec = 0;
    std::string path;
    std::uint64_t shifted = 0;
};

struct QuoteAnswer {
    std::uint64_t count = 0;
    json hits;
    std::string query;
    std::string transcript;
};

// "<dir>/.corvane/<kind>/<NFC stem>.json" for a suffix such as "segments.json"; a legacy
// "<dir>/<stem>.<suffix>" is moved there first when the new file does not exist yet.
fs::path sidecar_for(const fs::path& media, std::string_view suffix);

// The array's elements; none for a missing file. A file that exists but does not hold a JSON
// array is an error: the next write would replace it, so it is left for a person to look at.
Result<std::vector<json>> read_json_array(const fs::path& path);

// Writes the array (two-space indentation) through a temporary file, keeping the old file's
// permission bits, or deletes the file for an empty list. Refused with "sidecar was modified
// between read and write; retry" when the file's modification time is no longer `expected`.
Result<void> write_json_array(const fs::path& path, const std::vector<json>& items,
                              const std::optional<confine::FileTime>& expected);

// "{prefix}_{ms since 1970, hex}_{sub-second ns, hex, at least 4 digits}".
std::string short_id(std::string_view prefix);

// "mm:ss.fff" or "hh:mm:ss.fff" (a decimal comma allowed); bare seconds give nothing.
std::optional<double> parse_timestamp(std::string_view text);
// "hh:mm:ss.fff" (a comma before the milliseconds for SubRip), rounded to the millisecond first
// so that 59.9996 s is 00:01:00.000; negative times are 0.
std::string format_timestamp(double seconds, bool comma);

Result<json> audio_segment_create(const fs::path& path, const std::optional<std::string>& label,
                                  const std::optional<std::string>& reason, double start_sec, double end_sec);
Result<json> video_chapter_create(const fs::path& path, const std::string& title, const std::optional<std::string>& summary,
                                  double start_sec, double end_sec);
Result<json> video_review_marker_add(const fs::path& path, double t_sec, const std::optional<std::string>& label,
                                     const std::optional<std::string>& note, const std::optional<std::string>& kind);

// Shifts every cue timing line of a WebVTT or SubRip (".srt", any case) file by `offset_sec`,
// keeping cue settings. The old file is kept in "<folder>/.corvane/file-backup".
Result<json> video_subtitle_align(const fs::path& path, double offset_sec);

// Segments (or stretches of the whole text) of "<path>.transcript.json" that contain `query`,
// in any letter case; at most `limit` of them, but always the first one found.
Result<json> audio_quote_extract(const fs::path& path, const std::string& query, std::uint64_t limit);

}  // namespace corvane::media_sidecars

namespace corvane {
template <>
struct Record<media_sidecars::SegmentRecord> {
    using T = media_sidecars::SegmentRecord;
    static constexpr std::string_view name = "SegmentRecord";
    static constexpr auto fields = std::tuple{
        field("end_sec", &T::end_sec, required),   field("file", &T::file, required),
        field("id", &T::id, required),             field("label", &T::label, null_if_absent),
        field("reason", &T::reason, null_if_absent), field("start_sec", &T::start_sec, required),
        field("ts", &T::ts, required),
    };
};
template <>
struct Record<media_sidecars::ChapterRecord> {
    using T = media_sidecars::ChapterRecord;
    static constexpr std::string_view name = "ChapterRecord";
    static constexpr auto fields = std::tuple{
        field("end_sec", &T::end_sec, required),         field("file", &T::file, required),
        field("id", &T::id, required),                   field("start_sec", &T::start_sec, required),
        field("summary", &T::summary, null_if_absent),   field("title", &T::title, required),
        field("ts", &T::ts, required),
    };
};
template <>
struct Record<media_sidecars::MarkerRecord> {
    using T = media_sidecars::MarkerRecord;
    static constexpr std::string_view name = "MarkerRecord";
    static constexpr auto fields = std::tuple{
        field("createdAt", &T::created_at, required), field("id", &T::id, required),
        field("kind", &T::kind, required),            field("label", &T::label, null_if_absent),
        field("note", &T::note, null_if_absent),      field("t", &T::t, required),
    };
};
template <>
struct Record<media_sidecars::SidecarAnswer> {
    using T = media_sidecars::SidecarAnswer;
    static constexpr std::string_view name = "SidecarAnswer";
    static constexpr auto fields = std::tuple{
        field("entry", &T::entry, required), field("sidecar", &T::sidecar, required), field("total", &T::total, required)};
};
template <>
struct Record<media_sidecars::SubtitleAnswer> {
    using T = media_sidecars::SubtitleAnswer;
    static constexpr std::string_view name = "SubtitleAnswer";
    static constexpr auto fields = std::tuple{
        field("offset_sec", &T::offset_sec, required), field("path", &T::path, required),
        field("shifted", &T::shifted, required),
    };
};
template <>
struct Record<media_sidecars::QuoteAnswer> {
    using T = media_sidecars::QuoteAnswer;
    static constexpr std::string_view name = "QuoteAnswer";
    static constexpr auto fields = std::tuple{
        field("count", &T::count, required), field("hits", &T::hits, required),
        field("query", &T::query, required), field("transcript", &T::transcript, required),
    };
};
}  // namespace corvane
