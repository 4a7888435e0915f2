/*
 * Builds the list of a workspace's memos and answers requests about single recordings. The list
 * takes the memos found by the workspace scan, adds the matching document and the derived files
 * present on disk, measures lengths with ffprobe on several threads, sorts the rows and writes
 * them to an index file. Search builds the list anew, so it pays for the probes and rewrites the
 * index too, while the manifest reader returns the index as last written. Detail and delete work
 * on the paths of one memo, after checking that it lies under a voice folder.
 */
#include "features/recordings/library.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "features/recordings/names.h"
#include "features/recordings/scan.h"
#include "features/stt/sidecars.h"
#include "features/tools_probe/tools_probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cmath>
#include <map>
#include <thread>

namespace corvane::recordings {

namespace fs = std::filesystem;

namespace {

// Follows links and reads an error as false, so a derived file that cannot be examined counts as
// not made.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Document names by source key, for the folder that holds a memo folder: regular files by their
// own type, not hidden, UTF-8 names; the first listed wins a shared key.
std::map<std::string, std::string> documents_by_key(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened gives an empty map; its memos are still listed, without a
    // source document.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // symlink_status looks at the entry itself, so a link to a document is left out.
        if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) continue;
        // recordings_list_sync looks up a memo's library_label among these keys, so source_key and
        // library_label must agree on the form of a name. If they drift apart, rows lose their
        // source document without an error.
        const std::string key = source_key(name);
        if (!key.empty()) out.emplace(key, name);
    }
    return out;
}

// Bytes that are not valid UTF-8 are treated like a missing file, because the text ends up in a
// record that is written as JSON.
std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = read_sidecar(path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// A missing transcript and one that does not parse give the same empty answer, so callers cannot
// tell them apart.
std::optional<voice::VoiceTranscript> read_transcript_of(const fs::path& memo) {
    auto bytes = read_sidecar(voice::transcript_path_for_m4a(memo));
    if (!bytes) return std::nullopt;
    auto transcript = voice::parse_transcript(*bytes);
    if (!transcript) return std::nullopt;
    return std::move(*transcript);
}

// Tests the parents by their text, not the file's own name. The root is its own parent, and
// without the break the walk would not end there.
bool in_voice_folder(const fs::path& path) {
    for (auto part = path.parent_path(); !part.empty(); part = part.parent_path()) {
        if (part.filename() == kVoiceDirName) return true;
        if (part == part.parent_path()) break;
    }
    return false;
}

std::optional<double> probe_with(const std::string& ffprobe, const fs::path& path,
                                 std::chrono::milliseconds limit = kProbeTimeout) {
    ProcessOptions options;
    // These options make ffprobe print the bare duration, without section or key, so that the
    // output is a single number such as "12.5".
    options.argv = {ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                    path.string()};
    options.env = {{"PATH", tools_probe::augmented_path_inner()}};
    options.timeout = limit;  // a probe stuck on its file must not hold the list for good
    auto output = run_process(options);
    if (!output || output->timed_out) return std::nullopt;
    const std::string text(trim_white_space(to_utf8_lossy(output->out)));
    if (text.empty()) return std::nullopt;
    double value = 0;
    // The whole text must be a number, so "N/A" gives none. from_chars also accepts "inf" and
    // "nan", so a value that is present need not be finite.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// At most eight probes at a time, each thread taking a run of consecutive rows.
void probe_durations(std::vector<RecordingEntry>& rows) {
    if (rows.empty()) return;
    const auto ffprobe = tools_probe::which("ffprobe");
    if (!ffprobe) return;
    // Rounds up, which caps the number of runs at eight: 20 rows give (20 + 7) / 8 = 3 per run, so
    // seven threads, the last with two rows.
    const size_t chunk = (rows.size() + 7) / 8;
    std::vector<std::thread> threads;
    for (size_t begin = 0; begin < rows.size(); begin += chunk) {
        const size_t end = std::min(rows.size(), begin + chunk);
        // No lock is needed, since each thread writes to rows of its own and the vector is not
        // resized meanwhile. The joins below must stay in this function, as the threads hold
        // references to `rows` and to the local `ffprobe`.
        threads.emplace_back([&rows, &ffprobe, begin, end] {
            for (size_t i = begin; i < end; ++i) rows[i].duration_sec = probe_with(*ffprobe, rows[i].path);
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
    // The cast rounds toward zero, so a quarter of a second before the epoch gives 0 seconds and
    // -250000000 nanoseconds, which the step below turns into -1 second and 750000000.
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
    time_t whole = std::chrono::system_clock::to_time_t(seconds);
    if (nanos < 0) {  // before the epoch: keep the fraction positive
        nanos += 1'000'000'000;
        whole -= 1;
    }
    ::tzset();
    std::tm local{};
    if (!::localtime_r(&whole, &local)) return {};
    char stamp[64];
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local) == 0) return {};
    std::string text = stamp;
    if (nanos != 0) {
        // Padding to nine digits comes before the cut, so each digit keeps its place: 120000000
        // becomes "120", and 5000 becomes "000005000" and then "000005".
        std::string digits = fmt::format("{:09d}", nanos);
        if (nanos % 1'000'000 == 0) digits.resize(3);
        else if (nanos % 1000 == 0) digits.resize(6);
        text += "." + digits;
    }
    // The sign is set apart before dividing, because a negative offset would give a negative
    // remainder: -12600 seconds become 210 minutes and print as "-03:30".
    const long offset = local.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    text += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::string rel_path_of(std::string_view root, std::string_view path) {
    const fs::path rel = fs::path(path).lexically_relative(fs::path(root));
    std::string text;
    // Works on the text of the paths without resolving links. Under root "/w", "/w/a/x.m4a" gives
    // "a/x.m4a", while "/v/x.m4a" would start with ".." and gives just "x.m4a". The result is
    // empty when one path is absolute and the other is not.
    if (rel.empty() || *rel.begin() == "..") {
        text = path_text(fs::path(path).filename());
    } else {
        text = path_text(rel);
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string manifest_text(std::string_view root, const std::vector<RecordingEntry>& rows,
                          std::chrono::system_clock::time_point now) {
    // The rows below fill ManifestRec by position, so their order must follow its fields; swapping
    // neighbours of the same type would still compile. The file name and the transcript preview
    // are not written to the index.
    RecordingsManifest manifest;
    manifest.updated_at = local_rfc3339(now);
    for (const auto& row : rows)
        manifest.recordings.push_back({rel_path_of(root, row.path), row.label, row.created_at_ms, row.size_bytes,
                                       row.duration_sec, row.source_file, row.status, row.has_transcript,
                                       row.has_minutes, row.has_summary});
    return dump_record(manifest, 2);
}

Result<std::vector<RecordingEntry>> recordings_list_sync(std::string_view root) {
    // A failed scan returns here, before the existing index is touched.
    auto entries = TRY(voice_workspace_all(root));
    std::vector<RecordingEntry> rows;
    // A memo folder gives one entry per label; its documents' folder is listed once.
    std::map<std::string, std::map<std::string, std::string>> documents_of;
    for (const auto& entry : entries) {
        auto known = documents_of.find(entry.voice_dir);
        if (known == documents_of.end())
            known = documents_of.emplace(entry.voice_dir, documents_by_key(fs::path(entry.voice_dir).parent_path())).first;
        const auto& documents = known->second;
        for (const auto& memo : entry.memos) {
            RecordingEntry row;
            row.path = memo.path;
            row.filename = memo.filename;
            row.label = library_label(memo.filename);
            row.created_at_ms = memo.created_at_ms;
            row.size_bytes = memo.size_bytes;
            if (!row.label.empty())
                if (auto doc = documents.find(row.label); doc != documents.end()) row.source_file = doc->second;
            row.has_transcript = memo.has_transcript;
            row.has_minutes = is_regular(meeting_minutes::minutes_sidecar_for(memo.path));
            row.has_summary = is_regular(meeting_minutes::summary_sidecar_for(memo.path));
            // Minutes outrank the transcript, so a memo with minutes is "done" even when its
            // transcript is gone. A summary alone does not change the status.
            row.status = row.has_minutes ? "done" : row.has_transcript ? "transcribed" : "raw";
            row.transcript_preview = memo.transcript_preview;
            rows.push_back(std::move(row));
        }
    }
    probe_durations(rows);
    // Rows with equal times keep the scan's order. search_recordings relies on this sort, as it
    // stops at its limit and so keeps the newest hits.
    std::stable_sort(rows.begin(), rows.end(), [](const RecordingEntry& a, const RecordingEntry& b) {
        return a.created_at_ms > b.created_at_ms;
    });

    // The index is a convenience for other readers; the list answers whether or not it was kept.
    // Written whole through a sibling of its own and a rename, so concurrent builds never share
    // a temporary file and a reader never sees half an index.
    const fs::path index = fs::path(root) / kIndexRelPath;
    std::error_code ec;
    // The error is not checked here, since a folder that could not be made also fails the write
    // below, whose result is dropped.
    fs::create_directories(index.parent_path(), ec);
    (void)write_file_atomic(index, manifest_text(root, rows, std::chrono::system_clock::now()));
    return rows;
}

Result<json> recordings_manifest_read(std::string_view root) {
    auto bytes = read_file_bytes(fs::path(root) / kIndexRelPath);
    // An index that has not been written yet is a normal state and gives null; one that is there
    // but does not parse is an error.
    if (!bytes) return json(nullptr);
    auto value = parse_strict(*bytes);
    if (!value) return fail("parse manifest: {}", value.error());
    return std::move(*value);
}

Result<RecordingDetail> recording_detail(std::string_view m4a_path) {
    const fs::path memo(m4a_path);
    // The path is checked before a file is read. After that the call does not fail, and a text
    // that cannot be read leaves its field empty.
    if (!voice::is_recording_audio(memo) || !in_voice_folder(memo))
        return fail("recording_detail: path must be a .m4a inside a .corvane-voice/ folder");
    RecordingDetail detail;
    detail.transcript = read_transcript_of(memo);
    detail.minutes_md = read_text(meeting_minutes::minutes_sidecar_for(memo));
    detail.summary_md = read_text(meeting_minutes::summary_sidecar_for(memo));
    detail.digest_json = read_text(meeting_digest::digest_sidecar_for(memo));
    return detail;
}

Result<void> recording_delete(std::string_view m4a_path, bool include_derived) {
    const fs::path memo(m4a_path);
    bool under_voice = false;
    // Compares whole path components, so a folder named "old.corvane-voice" does not count.
    for (const auto& part : memo)
        if (part == kVoiceDirName) under_voice = true;
    if (!under_voice || memo.extension() != ".m4a" || memo.stem().empty())
        return fail("refusing to delete: not a recording under .corvane-voice/");
    struct stat st {};
    // lstat also finds a link whose target is gone, so the link is removed. When the memo is
    // already missing, the derived files are still cleaned up below, which lets a delete be
    // repeated.
    if (::lstat(memo.c_str(), &st) == 0) {
        std::error_code ec;
        fs::remove(memo, ec);
        if (ec) return fail("delete recording: {}", ec.message());
    }
    if (include_derived) {
        for (const auto& derived : {voice::transcript_path_for_m4a(memo), meeting_minutes::minutes_sidecar_for(memo),
                                    meeting_minutes::summary_sidecar_for(memo)}) {
            std::error_code ec;
            fs::remove(derived, ec);  // removes a link itself, never what it points at
        }
    }
    return ok();
}

Result<std::vector<json>> search_recordings(const fs::path& root, std::string_view query, std::uint32_t limit) {
    auto rows = TRY(recordings_list_sync(path_text(root)));
    const std::string needle = to_lower_unicode(trim_white_space(query));
    const std::string root_text = path_text(root);
    std::vector<json> hits;
    for (const auto& row : rows) {
        // Tested before the row is examined, so a limit of 0 gives no hits and no transcript is
        // read once the limit is reached.
        if (hits.size() >= limit) break;
        // The label is tried first, so a transcript is read from disk only when the label does not
        // match; a blank query reads none.
        bool hit = needle.empty() || to_lower_unicode(row.label).find(needle) != std::string::npos;
        if (!hit)
            if (auto transcript = read_transcript_of(row.path))
                hit = to_lower_unicode(transcript->text).find(needle) != std::string::npos;
        if (!hit) continue;
        json object = json::object();
        object["rel_path"] = rel_path_of(root_text, row.path);
        object["label"] = row.label;
        object["date_ms"] = row.created_at_ms;
        // JSON has no infinity or NaN, so such a length is answered as null, like an unknown one.
        object["duration_sec"] =
            row.duration_sec && std::isfinite(*row.duration_sec) ? json(*row.duration_sec) : json(nullptr);
        object["status"] = row.status;
        object["snippet"] = row.transcript_preview ? json(*row.transcript_preview) : json(nullptr);
        hits.push_back(std::move(object));
    }
    return hits;
}

std::optional<double> probe_duration_sec(const fs::path& path, std::chrono::milliseconds limit) {
    auto ffprobe = tools_probe::which("ffprobe");
    if (!ffprobe) return std::nullopt;
    return probe_with(*ffprobe, path, limit);
}

// Reads the time through a link, from the file it points at. The stamp ends at the minute, so
// sources with the same label changed in the same minute share a base name, and the imports'
// suffixes keep them apart.
std::string source_mtime_stamp(const fs::path& path) {
    struct stat st {};
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now();
    if (::stat(path.c_str(), &st) == 0) when = std::chrono::system_clock::from_time_t(st.st_mtime);
    return format_local_time(when, "%Y-%m-%d_%H-%M");
}

}  // namespace corvane::recordings
