/*
 * Keeps notes about media files as JSON arrays on disk, shifts subtitle cues and searches
 * transcripts. The three creating operations check their input, build a record and hand it to
 * append_record, which locks the sidecar, migrates an old one, notes its modification time, reads,
 * appends and writes. Subtitle shifting follows the same order of lock, time, read, temporary
 * file, time check and rename, with a backup before the replacement. Quote extraction only reads.
 * No state lives in memory between calls, so the files and their modification times are what
 * concurrent callers share.
 */
#include "features/media_sidecars/media_sidecars.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "core/time.h"
#include "features/text_trim/text_trim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvane::media_sidecars {

namespace {

// The size test must come first: with a shorter text the unsigned subtraction would wrap and
// substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Any kind of entry counts, a directory included. stat follows symbolic links, so a dangling link
// counts as missing.
bool has_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The media file's name without its last extension (".env" keeps its name), as NFC text.
std::string stem_of(const fs::path& media) {
    std::string name = media.filename().native();
    // These two names denote directories and have no stem, so they yield an empty one instead of
    // having a dot cut off as an extension.
    if (name == "." || name == "..") name.clear();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    // Invalid bytes are replaced before normalising. NFC makes the composed and decomposed
    // spellings of a name lead to the same sidecar.
    return to_nfc(to_utf8_lossy(name));
}

// A bare file name has an empty parent, which stands for the current directory.
fs::path folder_of(const fs::path& media) {
    fs::path folder = media.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// For "/a/talk.mp3" and "segments.json" the kind is "segments" and the result
// "/a/.corvane/segments/talk.json". The extension is not part of the name, so "/a/talk.mp4" maps
// to the same file.
fs::path sidecar_path(const fs::path& media, std::string_view suffix) {
    std::string_view kind = suffix;
    if (ends_with(kind, ".json")) kind.remove_suffix(5);
    return folder_of(media) / ".corvane" / std::string(kind) / (stem_of(media) + ".json");
}

// The older place, right beside the media file: "/a/talk.mp3" and "segments.json" give
// "/a/talk.segments.json".
fs::path legacy_path(const fs::path& media, std::string_view suffix) {
    return folder_of(media) / fmt::format("{}.{}", stem_of(media), suffix);
}

// An existing sidecar wins and the legacy file is then left alone, so repeated calls do nothing
// more. Failures are not reported.
void migrate_legacy(const fs::path& legacy, const fs::path& sidecar) {
    if (is_regular(sidecar) || !is_regular(legacy)) return;
    std::error_code ec;
    fs::create_directories(sidecar.parent_path(), ec);
    if (ec) return;
    if (::rename(legacy.c_str(), sidecar.c_str()) == 0) return;
    // Fallback for a rename that fails. copy_options::none makes the copy fail if a target has
    // appeared meanwhile, and the legacy file is removed only after a successful copy.
    if (fs::copy_file(legacy, sidecar, fs::copy_options::none, ec) && !ec) fs::remove(legacy, ec);
}

Result<std::string> read_all_text(const fs::path& path) {
    auto bytes = TRY(read_file_bytes(path));
    if (!is_valid_utf8(bytes)) return fail("read {}: stream did not contain valid UTF-8", path.string());
    return bytes;
}

// Records that are not objects, or whose key is missing or not a number, sort as 0, so unexpected
// content in a sidecar does not make an append fail.
double sort_number(const json& record, const char* key) {
    if (!record.is_object()) return 0;
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return 0;
    return it->get<double>();
}

// Appends one record to the media file's sidecar (sorted by `sort_key` when given) under the
// file's writer lock, and answers what was stored.
Result<json> append_record(const fs::path& media, std::string_view suffix, json entry, const char* sort_key) {
    const fs::path sidecar = sidecar_path(media, suffix);
    // Taken before the migration and held until return, so that two appends in this process cannot
    // both read the old list and lose one of the records.
    confine::WriterLock lock(sidecar);
    migrate_legacy(legacy_path(media, suffix), sidecar);
    // Read before the contents, so a change made while the list is being read is also noticed by
    // write_json_array.
    auto expected = confine::modified_time(sidecar);
    auto list = TRY(read_json_array(sidecar));
    // A copy goes into the list because the original is moved into the answer below.
    list.push_back(entry);
    // The sort is stable: a new record with the same key as an existing one lands after it.
    if (sort_key)
        std::stable_sort(list.begin(), list.end(),
                         [&](const json& a, const json& b) { return sort_number(a, sort_key) < sort_number(b, sort_key); });
    TRY(write_json_array(sidecar, list, expected));
    return json(write_record(SidecarAnswer{std::move(entry), confine::path_text(sidecar), list.size()}));
}

// A clock set before 1970 gives 0 instead of a negative stamp.
std::int64_t now_millis() { return std::max<std::int64_t>(0, unix_millis_now()); }

// A decimal floating-point number, whole text; "+" allowed, and the inf and nan words.
std::optional<double> parse_float(std::string_view text) {
    // from_chars does not accept a leading plus, so it is removed here. A second sign is refused
    // explicitly, otherwise "+-5" would read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters ("12abc") and values outside the range of double are both refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A subtitle file's lines: split at line feeds, a carriage return before one dropped, no empty
// line after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an empty
    // text gives no lines.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto newline = text.find('\n', start);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = text.substr(start, end - start);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return lines;
}

// The cue timing line shifted by `offset`, or nothing when its times do not read.
std::optional<std::string> shift_timing_line(std::string_view line, double offset, bool comma) {
    // Example with offset 2 and no comma: "00:01.000 --> 00:04.500 align:start" becomes
    // "00:00:03.000 --> 00:00:06.500 align:start". Short times gain an hours field on the way.
    auto arrow = line.find("-->");
    if (arrow == std::string_view::npos) return std::nullopt;
    auto start = parse_timestamp(text_trim::trim(line.substr(0, arrow)));
    std::string_view rest = text_trim::trim_start(line.substr(arrow + 3));
    // The end time is the first word after the arrow; whatever follows is cue settings and is
    // carried over unparsed.
    std::size_t word_end = 0;
    while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
    auto end = parse_timestamp(rest.substr(0, word_end));
    std::string_view tail = rest.substr(word_end);
    if (!start || !end) return std::nullopt;
    // Each time is held at 0 separately, so a large negative offset can collapse a cue to zero
    // length but never yields a negative time.
    std::string out = fmt::format("{} --> {}", format_timestamp(std::max(*start + offset, 0.0), comma),
                                  format_timestamp(std::max(*end + offset, 0.0), comma));
    if (!tail.empty()) {
        out += ' ';
        out += text_trim::trim_start(tail);
    }
    return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. The end
// of the text counts as a boundary too, which stops a forward search.
bool char_boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

fs::path sidecar_for(const fs::path& media, std::string_view suffix) {
    fs::path sidecar = sidecar_path(media, suffix);
    migrate_legacy(legacy_path(media, suffix), sidecar);
    return sidecar;
}

Result<std::vector<json>> read_json_array(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only these two errors mean that there is no file. Any other, such as a denied directory,
        // must not pass for an empty list, or the next write could replace existing records.
        if (errno == ENOENT || errno == ENOTDIR) return std::vector<json>{};
        return fail("read sidecar {}: {}", path.string(), std::strerror(errno));
    }
    auto text = read_all_text(path);
    if (!text) return fail("sidecar {} cannot be read ({}); it was left as it is", path.string(), text.error());
    auto value = parse_strict(*text);
    if (!value || !value->is_array())
        return fail("sidecar {} does not hold a JSON array ({}); it was left as it is: fix or remove it, then retry",
                    path.string(), value ? std::string("found ") + value->type_name() : std::string(without_exception_tag(value.error())));
    std::vector<json> items;
    items.reserve(value->size());
    for (auto& item : *value) items.push_back(std::move(item));
    return items;
}

Result<void> write_json_array(const fs::path& path, const std::vector<json>& items,
                              const std::optional<confine::FileTime>& expected) {
    // append_record always passes at least one record, so it does not reach this branch.
    if (items.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return ok();
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("create dir: {}", ec.message());
    std::string bytes;
    try {
        // The replace handler writes U+FFFD for invalid UTF-8 inside strings, where the default
        // handler would throw.
        bytes = json(items).dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception& e) {
        return fail("serialize: {}", e.what());
    }
    // The temporary file sits beside the target because rename can replace a file in one step only
    // within a file system.
    const fs::path temp = confine::temp_sibling(path, "json");
    if (auto written = confine::write_temp_file(temp, bytes, confine::permission_bits(path)); !written) {
        fs::remove(temp, ec);
        return fail("open {}: {}", temp.string(), written.error());
    }
    // Compared as late as possible, just before the rename, to keep the time in which another
    // program's change could go unnoticed short.
    if (confine::modified_time(path) != expected) {
        fs::remove(temp, ec);
        return fail("sidecar was modified between read and write; retry");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, since removing the temporary file may overwrite errno.
        int err = errno;
        fs::remove(temp, ec);
        return fail("atomic rename: {}", std::strerror(err));
    }
    return ok();
}

// Built from the clock alone: "seg" at 1,000,000 ms with 255 ns gives "seg_f4240_00ff". The clock
// is read once for each part, so the two parts need not belong to the same instant.
std::string short_id(std::string_view prefix) {
    auto since_epoch = [] {
        auto d = std::chrono::system_clock::now().time_since_epoch();
        return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    };
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch()).count();
    auto subsec = since_epoch().count() % 1'000'000'000;
    return fmt::format("{}_{:x}_{:04x}", prefix, millis, subsec);
}

std::optional<double> parse_timestamp(std::string_view text) {
    std::string cleaned(text_trim::trim(text));
    // SubRip writes a decimal comma, while parse_float expects a point. The parts below are views
    // into `cleaned`, so it must not change after this.
    std::replace(cleaned.begin(), cleaned.end(), ',', '.');
    std::vector<std::string_view> parts;
    std::string_view rest = cleaned;
    for (;;) {
        auto colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    double total = 0;
    for (auto part : parts) {
        auto value = parse_float(part);
        if (!value) return std::nullopt;
        // Each part moves the sum up by a factor of 60: "01:02:03.5" goes 1, 62, 3723.5. Parts are
        // not limited to 59, so "90:00" is 5400 seconds.
        total = total * 60 + *value;
    }
    return total;
}

std::string format_timestamp(double seconds, bool comma) {
    // Whole milliseconds first, then the split: rounding the seconds after taking the minutes
    // would print 59.9996 s as "00:00:60.000", which players reject.
    std::uint64_t millis = 0;
    // NaN fails this comparison too and prints as zero.
    if (seconds > 0) {
        double rounded = std::round(seconds * 1000.0);
        // The constant is 2^64 as a double. Converting a value that large to an unsigned 64-bit
        // integer is undefined, so it is capped instead.
        millis = rounded >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(rounded);
    }
    // 3723.5 s is 3,723,500 ms and prints as 01:02:03.500. Hours do not wrap and grow past two
    // digits when needed.
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", millis / 3'600'000, (millis / 60'000) % 60, (millis / 1000) % 60,
                       comma ? ',' : '.', millis % 1000);
}

Result<json> audio_segment_create(const fs::path& path, const std::optional<std::string>& label,
                                  const std::optional<std::string>& reason, double start_sec, double end_sec) {
    // Written as a negation so that NaN in either bound is refused along with empty and reversed
    // ranges.
    if (!(start_sec < end_sec)) return fail("end_sec must be > start_sec");
    if (!has_metadata(path)) return fail("audio file not found: {}", path.string());
    // The braces fill the record by position, in the alphabetical order of its members. end_sec
    // therefore comes first, and swapping it with start_sec would still compile.
    SegmentRecord record{end_sec, confine::path_text(path), short_id("seg"), label, reason, start_sec, now_millis()};
    // Without a sort key, segments stay in the order they were added.
    return append_record(path, "segments.json", json(write_record(record)), nullptr);
}

Result<json> video_chapter_create(const fs::path& path, const std::string& title, const std::optional<std::string>& summary,
                                  double start_sec, double end_sec) {
    if (!(start_sec < end_sec)) return fail("end_sec must be > start_sec");
    if (title.empty()) return fail("title must not be empty");
    if (!has_metadata(path)) return fail("video file not found: {}", path.string());
    ChapterRecord record{end_sec, confine::path_text(path), short_id("chap"), start_sec, summary, title, now_millis()};
    // Chapters are kept in order of start: one at 60 s added to those at 0 and 120 goes between
    // them. The key must match the field name in the ChapterRecord description.
    return append_record(path, "chapters.json", json(write_record(record)), "start_sec");
}

Result<json> video_review_marker_add(const fs::path& path, double t_sec, const std::optional<std::string>& label,
                                     const std::optional<std::string>& note, const std::optional<std::string>& kind) {
    if (t_sec < 0) return fail("t_sec must be >= 0");
    if (!has_metadata(path)) return fail("video file not found: {}", path.string());
    // A marker without a kind is stored as "review". The time is written under "t", so that is the
    // sort key below, not "t_sec".
    MarkerRecord record{now_millis(), short_id("mk"), kind.value_or("review"), label, note, t_sec};
    return append_record(path, "bookmarks.json", json(write_record(record)), "t");
}

Result<json> video_subtitle_align(const fs::path& path, double offset_sec) {
    struct stat st {};
    // The result is also used further down, to give the backup and the new file the mode of the
    // old one.
    if (::stat(path.c_str(), &st) != 0) return fail("subtitle file not found: {}", path.string());
    std::string lowered = path.string();
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The extension alone decides between comma and point; the style already used in the file is
    // not consulted. Lowering touches ASCII letters only, so other bytes of the path stay intact.
    const bool comma = ends_with(lowered, ".srt");

    confine::WriterLock lock(path);
    // Taken before the read and compared again before the rename, as in append_record.
    auto before = confine::modified_time(path);
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        // read_file_bytes says "read {path}: {reason}"; the reason is what is answered.
        auto colon = bytes.error().rfind(": ");
        return fail("open: {}", colon == std::string::npos ? bytes.error() : bytes.error().substr(colon + 2));
    }
    if (!is_valid_utf8(*bytes)) return fail("read: stream did not contain valid UTF-8");

    std::string out;
    std::uint64_t shifted = 0;
    bool first = true;
    for (auto line : lines_of(*bytes)) {
        // Line feeds go between lines, so CRLF endings come out as LF and a final line break is
        // not written.
        if (!first) out += '\n';
        first = false;
        // Cue text, headers and timing lines that cannot be read fall through unchanged and are
        // not counted in `shifted`.
        if (auto moved = shift_timing_line(line, offset_sec, comma)) {
            out += *moved;
            ++shifted;
        } else {
            out += line;
        }
    }

    // The old text is kept before anything is replaced, and the new one goes in by a rename: a
    // failed write never leaves a truncated subtitle file.
    std::error_code ec;
    fs::path backup_dir = confine::backup_dir_for(path);
    fs::create_directories(backup_dir, ec);
    // If the backup folder cannot be created, the backup goes beside the subtitle file.
    if (ec) backup_dir = folder_of(path);
    std::string name = path.filename().native();
    if (!is_valid_utf8(name)) name = "unknown";
    // Drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits.
    auto mode = static_cast<mode_t>(st.st_mode & 07777);
    auto backup = confine::create_backup(backup_dir, name, std::max<std::int64_t>(0, unix_seconds_now()), *bytes, mode);
    if (!backup) return fail("backup {}: {}", (backup_dir / name).string(), backup.error());

    const fs::path temp = confine::temp_sibling(path, confine::extension_of(path));
    if (auto written = confine::write_temp_file(temp, out, mode); !written) {
        fs::remove(temp, ec);
        return fail("write: {}", written.error());
    }
    if (confine::modified_time(path) != before) {
        fs::remove(temp, ec);
        return fail("{} was modified between read and write; re-read and retry.", path.string());
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        fs::remove(temp, ec);
        return fail("write: {}", std::strerror(err));
    }
    return json(write_record(SubtitleAnswer{offset_sec, confine::path_text(path), shifted}));
}

Result<json> audio_quote_extract(const fs::path& path, const std::string& query, std::uint64_t limit) {
    if (query.empty()) return fail("query must not be empty");
    const std::string path_string = path.string();
    // A transcript may be named directly. Otherwise the suffix follows the full name, extension
    // included: "/a/talk.mp3" leads to "/a/talk.mp3.transcript.json".
    const fs::path transcript =
        ends_with(path_string, ".transcript.json") ? path : fs::path(path_string + ".transcript.json");
    struct stat st {};
    if (::stat(transcript.c_str(), &st) != 0) return fail("no transcript at {}", transcript.string());
    auto bytes = read_file_bytes(transcript);
    if (!bytes) {
        auto colon = bytes.error().rfind(": ");
        return fail("open: {}", colon == std::string::npos ? bytes.error() : bytes.error().substr(colon + 2));
    }
    if (!is_valid_utf8(*bytes)) return fail("read: stream did not contain valid UTF-8");
    auto parsed = parse_strict(*bytes);
    if (!parsed) return fail("parse: {}", without_exception_tag(parsed.error()));

    const std::string q = to_lower_unicode(query);
    json hits = json::array();
    // Both loops test this after adding a hit, which is why a limit of 0 still returns one.
    auto full = [&] { return hits.size() >= limit; };
    const json* segments = nullptr;
    const json* whole = nullptr;
    if (parsed->is_object()) {
        // A "segments" array takes precedence even when it is empty or has no match; "text" is
        // searched only when there is no such array. Both pointers refer into `parsed`.
        if (auto it = parsed->find("segments"); it != parsed->end() && it->is_array()) segments = &*it;
        if (auto it = parsed->find("text"); it != parsed->end() && it->is_string()) whole = &*it;
    }
    // An absent member becomes null, so each segment hit has the same four keys.
    auto member = [](const json& object, const char* key) {
        auto it = object.find(key);
        return it == object.end() ? json(nullptr) : *it;
    };
    if (segments) {
        for (const auto& segment : *segments) {
            std::string text;
            if (segment.is_object())
                if (auto it = segment.find("text"); it != segment.end() && it->is_string()) text = it->get<std::string>();
            // The query is not empty, so a segment without text cannot match and is skipped here.
            if (to_lower_unicode(text).find(q) == std::string::npos) continue;
            hits.push_back(json{{"end_sec", member(segment, "end_sec")},
                                {"speaker", member(segment, "speaker")},
                                {"start_sec", member(segment, "start_sec")},
                                {"text", text}});
            if (full()) break;
        }
    } else if (whole) {
        const std::string& text = whole->get_ref<const std::string&>();
        const std::string lower = to_lower_unicode(text);
        // Offsets are found in the lowered text and cut from the stored one; lowering can change
        // lengths ("İ" grows by a byte), so every cut is clamped and moved to a character boundary.
        for (auto pos = lower.find(q); pos != std::string::npos; pos = lower.find(q, pos + q.size())) {
            // Up to 60 bytes of context are kept on each side: a 5-byte match at 100 is cut from
            // 40 to 165. The test before subtracting keeps the unsigned offset from wrapping near
            // the start.
            std::size_t start = std::min(pos >= 60 ? pos - 60 : 0, text.size());
            while (!char_boundary(text, start)) --start;
            std::size_t end = std::min(pos + q.size() + 60, text.size());
            while (!char_boundary(text, end)) ++end;
            start = std::min(start, end);
            // The offset counts bytes in the lowered text. The search resumes behind the match, so
            // hits do not overlap: "aa" in "aaaa" is found at 0 and 2.
            hits.push_back(json{{"match_offset", pos}, {"text", text.substr(start, end - start)}});
            if (full()) break;
        }
    }
    // No match is still a success, with a count of 0 and an empty array.
    std::uint64_t count = hits.size();
    return json(write_record(QuoteAnswer{count, std::move(hits), query, transcript.string()}));
}

}  // namespace corvane::media_sidecars
