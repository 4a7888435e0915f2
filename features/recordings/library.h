#pragma once
// The recordings library: every memo of a workspace in one list, newest first, with what has
// been made from it so far (transcript, minutes, summary), its length and the document it was
// recorded for. Each build of the list also rewrites ".corvane/recordings.index.json" in the
// workspace so that other tools can read the list without asking the app.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "features/voice/transcript.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::recordings {

// ffprobe reads only the container's header; one that takes longer is stuck on its file.
inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr std::string_view kIndexRelPath = ".corvane/recordings.index.json";

struct RecordingEntry {
    std::string path;
    std::string filename;
    std::string label;
    std::uint64_t created_at_ms = 0;
    std::uint64_t size_bytes = 0;
    std::optional<double> duration_sec;
    std::optional<std::string> source_file;
    bool has_transcript = false;
    bool has_minutes = false;
    bool has_summary = false;
    std::string status;
    std::optional<std::string> transcript_preview;
};

struct ManifestRec {
    std::string rel_path;
    std::string label;
    std::uint64_t created_at_ms = 0;
    std::uint64_t size_bytes = 0;
    std::optional<double> duration_sec;
    std::optional<std::string> source_file;
    std::string status;
    bool has_transcript = false;
    bool has_minutes = false;
    bool has_summary = false;
};

struct RecordingsManifest {
    std::uint32_t schema_version = 1;
    std::string updated_at;
    std::string writer = "hub";
    std::vector<ManifestRec> recordings;
};

struct RecordingDetail {
    std::optional<voice::VoiceTranscript> transcript;
    std::optional<std::string> minutes_md;
    std::optional<std::string> summary_md;
    std::optional<std::string> digest_json;
};

// The list of the workspace at `root`, newest first (the scan's errors unchanged). Rewrites the
// index; a failed write is not reported, the list is still answered.
Result<std::vector<RecordingEntry>> recordings_list_sync(std::string_view root);

// The index file as written: null when it cannot be read, "parse manifest: {}" when it is not
// JSON.
Result<json> recordings_manifest_read(std::string_view root);

// The texts made from one recording (any audio extension, in a ".corvane-voice" folder); each
// absent when its file does not read.
Result<RecordingDetail> recording_detail(std::string_view m4a_path);

// Removes the memo (".m4a" exactly, under ".corvane-voice"); a memo already gone is no error.
// With `include_derived` its transcript, minutes and summary go too; the digest and the marks
// stay.
Result<void> recording_delete(std::string_view m4a_path, bool include_derived);

// Rows whose label or transcript holds the query (case folded; a blank query matches every row),
// newest first, at most `limit`, as key-sorted objects {date_ms, duration_sec, label, rel_path,
// snippet, status}.
Result<std::vector<json>> search_recordings(const std::filesystem::path& root, std::string_view query,
                                            std::uint32_t limit);

// The length of a media file in seconds by ffprobe; none without ffprobe or an answer, or when
// ffprobe has not answered within `limit` (it is then killed with its whole process group).
std::optional<double> probe_duration_sec(const std::filesystem::path& path,
                                         std::chrono::milliseconds limit = kProbeTimeout);

// The file's modification time in local time as "%Y-%m-%d_%H-%M"; the current time when it
// cannot be read.
std::string source_mtime_stamp(const std::filesystem::path& path);

// Local time in RFC 3339 with a numeric offset ("+09:00", never "Z"); fractional seconds only
// when not zero, in 3, 6 or 9 digits.
std::string local_rfc3339(std::chrono::system_clock::time_point t);

// The row's path relative to `root` with "/" separators, or its file name outside the root.
std::string rel_path_of(std::string_view root, std::string_view path);

// The index file's text for these rows.
std::string manifest_text(std::string_view root, const std::vector<RecordingEntry>& rows,
                          std::chrono::system_clock::time_point now);

}  // namespace corvane::recordings

template <>
struct corvane::Record<corvane::recordings::RecordingEntry> {
    using E = recordings::RecordingEntry;
    static constexpr std::string_view name = "RecordingEntry";
    static constexpr auto fields = std::tuple{
        field("path", &E::path),
        field("filename", &E::filename),
        field("label", &E::label),
        field("created_at_ms", &E::created_at_ms),
        field("size_bytes", &E::size_bytes),
        field("duration_sec", &E::duration_sec),
        field("source_file", &E::source_file),
        field("has_transcript", &E::has_transcript),
        field("has_minutes", &E::has_minutes),
        field("has_summary", &E::has_summary),
        field("status", &E::status),
        field("transcript_preview", &E::transcript_preview),
    };
};

template <>
struct corvane::Record<corvane::recordings::ManifestRec> {
    using M = recordings::ManifestRec;
    static constexpr std::string_view name = "ManifestRec";
    static constexpr auto fields = std::tuple{
        field("rel_path", &M::rel_path),
        field("label", &M::label),
        field("created_at_ms", &M::created_at_ms),
        field("size_bytes", &M::size_bytes),
        field("duration_sec", &M::duration_sec),
        field("source_file", &M::source_file),
        field("status", &M::status),
        field("has_transcript", &M::has_transcript),
        field("has_minutes", &M::has_minutes),
        field("has_summary", &M::has_summary),
    };
};

template <>
struct corvane::Record<corvane::recordings::RecordingsManifest> {
    using M = recordings::RecordingsManifest;
    static constexpr std::string_view name = "RecordingsManifest";
    static constexpr auto fields = std::tuple{
        field("schema_version", &M::schema_version),
        field("updated_at", &M::updated_at),
        field("writer", &M::writer),
        field("recordings", &M::recordings),
    };
};

template <>
struct corvane::Record<corvane::recordings::RecordingDetail> {
    using D = recordings::RecordingDetail;
    static constexpr std::string_view name = "RecordingDetail";
    static constexpr auto fields = std::tuple{
        field("transcript", &D::transcript),
        field("minutes_md", &D::minutes_md),
        field("summary_md", &D::summary_md),
        field("digest_json", &D::digest_json),
    };
};
