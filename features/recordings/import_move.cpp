/*
 * Brings outside audio and images into a workspace's own folders, and moves a memo with its
 * derived files to another workspace. Both imports check the source and its extension, create the
 * folder and build a name from the source's time stamp and label. Audio is then transcoded by
 * ffmpeg over a file reserved beforehand, while an image is copied into a file created on the
 * spot. A move first finds a stem that is free for the whole set of files, then takes them across
 * one by one. New files are created exclusively, so the lookups before that only pick a candidate
 * name.
 */
#include "features/recordings/import_move.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "features/recordings/library.h"
#include "features/recordings/names.h"
#include "features/recordings/scan.h"
#include "features/tools_probe/tools_probe.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace corvane::recordings {

namespace fs = std::filesystem;

namespace {

// Compared with what lower_extension gives, so entries here and in the image list must be
// lower-case and without a dot, or they would never match.
constexpr std::array<std::string_view, 12> kAudioExtensions = {"mp3", "m4a", "wav",  "aac",  "ogg",  "aif",
                                                               "wma", "caf", "m4b", "flac", "opus", "aiff"};
constexpr std::array<std::string_view, 7> kImageExtensions = {"jpg", "png", "gif", "jpeg", "webp", "heic", "heif"};

std::string lower_ascii(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The extension without its dot, lower-cased; empty without one.
std::string lower_extension(const fs::path& path) {
    // "Talk.M4A" gives "m4a" and "a.tar.gz" gives "gz"; both "notes" and "notes." give an empty
    // text, which neither extension list holds. The lossy conversion keeps the result printable in
    // the error that quotes it.
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return lower_ascii(to_utf8_lossy(ext));
}

// Asks with lstat, so a link counts as an entry even when its target is gone. A failed lstat reads
// as absent, which is why creating a file still depends on the exclusive open.
bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An empty label, as for a stem that is not valid UTF-8, makes the imports fall back to the stamp
// and a fixed word.
std::string label_of(const fs::path& source) {
    const std::string stem = source.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) return {};
    return sanitize_import_label(stem);
}

// Creates the first free name exclusively (never through a link), so it is ours until ffmpeg
// fills it. None when every name up to the last suffix is taken.
Result<fs::path> reserve_memo_name(const fs::path& folder, const std::string& base) {
    // The first try has no suffix and the second has "_2": with "x.m4a" and "x_2.m4a" present, the
    // answer is "x_3.m4a".
    for (int n = 1; n <= 9999; ++n) {
        const fs::path candidate = folder / (n == 1 ? base + ".m4a" : fmt::format("{}_{}.m4a", base, n));
        if (entry_exists(candidate)) continue;
        // The descriptor closes on return but the empty file stays, and that file is what holds
        // the name. The caller must fill it or remove it.
        UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() >= 0) return candidate;
        // EEXIST means the name was taken after the lookup, so the next suffix is tried. Other
        // errors, such as a folder without write permission, end the search.
        if (errno != EEXIST) return fail("create .corvane-voice: {}", std::strerror(errno));
    }
    return fail("create .corvane-voice: every name for {} is taken", base);
}

// Runs on its own thread until the pipe ends. A read may stop in the middle of a line, so bytes
// gather in `pending` and whole lines are parsed from it: "out_time_us=15" followed by "00000" and
// a newline is one report of 1500000 microseconds, not two.
void read_progress(int fd, double duration, const ImportProgress& progress) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const auto frac = progress_fraction(std::string_view(pending).substr(0, nl), duration);
            if (frac && progress) progress(*frac);
            pending.erase(0, nl + 1);
        }
    }
    if (!pending.empty())
        if (auto frac = progress_fraction(pending, duration); frac && progress) progress(*frac);
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is not the end of the data; stopping here would cut ffmpeg's message
        // short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Compares the text of the parts without empty and "." ones, so "/w/./a/" equals "/w/a". Links and
// ".." are not resolved.
bool same_components(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p)
            if (!part.empty() && part != ".") out.push_back(part.string());
        return out;
    };
    return parts(a) == parts(b);
}

// The names a memo's own files carry, by the memo's stem: the memo, its transcript, marks,
// subtitles, subtitle words, minutes, summary and digest. Only these move with it, so another
// memo whose name merely begins with this one's stays where it is.
std::vector<std::string> own_names(const std::string& stem) {
    // recording_move_blocking pairs the old and the new list by index and answers the first entry
    // as the memo's new path, so the order must hold. Another kind of derived file has to be added
    // here to move along.
    const std::string memo = stem + ".m4a";
    return {memo,          memo + ".transcript.json", stem + ".marks.json",  stem + ".srt",
            stem + ".json", stem + ".minutes.md",     stem + ".summary.md", stem + ".digest.json"};
}

// Copies the bytes of `from` into a new file `to`, created exclusively and never through a link,
// so a name taken meanwhile (or a link planted there) is refused with EEXIST, never written
// through. A copy that fails half-way is removed.
std::error_code copy_exclusive(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return {errno, std::generic_category()};
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Past this check the file is this call's own creation, so the error paths below may unlink
    // it. A refusal by O_EXCL returns here and leaves the other file untouched.
    if (out.get() < 0) return {errno, std::generic_category()};
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::error_code ec;
        if (n < 0) ec = {errno, std::generic_category()};
        else if (n == 0) break;
        else ec = write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n)));
        if (ec) {
            out.reset();
            ::unlink(to.c_str());
            return ec;
        }
    }
    // Success is reported only after the flush, because move_entry deletes the source on the
    // strength of it.
    if (::fsync(out.get()) != 0) {
        const std::error_code ec(errno, std::generic_category());
        out.reset();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

// Moves one file by rename, or by copy and delete across volumes. Neither replaces a file that
// took the name after it was found free: the rename refuses an existing name where the file
// system can, and the copy creates its target exclusively.
Result<void> move_entry(const fs::path& from, const fs::path& to, const std::string& name) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
    // Saved at once, since later calls can change errno.
    const int err = errno;
    if (err == EEXIST) return fail("copy {}: {}", name, std::strerror(err));
    // These codes tell that the no-replace flag is not supported. A plain rename would overwrite,
    // hence the lookup just before it. Other errors, among them EXDEV for another volume, go
    // straight to the copy.
    if ((err == EINVAL || err == ENOSYS || err == ENOTSUP) && !entry_exists(to) &&
        ::rename(from.c_str(), to.c_str()) == 0)
        return ok();
    if (auto ec = copy_exclusive(from, to)) return fail("copy {}: {}", name, ec.message());
    std::error_code ignored;
    // The copy is complete by now, so a source that cannot be removed does not turn the move into
    // an error.
    fs::remove(from, ignored);
    return ok();
}

}  // namespace

std::optional<double> progress_fraction(std::string_view line, double duration_sec) {
    constexpr std::string_view key = "out_time_us=";
    if (line.size() < key.size() || line.substr(0, key.size()) != key) return std::nullopt;
    const std::string value(trim_white_space(line.substr(key.size())));
    if (value.empty()) return std::nullopt;
    double micros = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), micros);
    // The whole value must be a number, so "out_time_us=N/A" gives none instead of a wrong
    // fraction.
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    // With a known length, 30000000 microseconds against 120 seconds give 30 / 120 = 0.25. The
    // clamp holds the value at 1 when the output runs past the probed length and lifts negative
    // times to 0.
    if (duration_sec <= 0) return -1.0;
    return std::clamp(micros / 1'000'000.0 / duration_sec, 0.0, 1.0);
}

Result<std::string> recordings_import_sync(std::string_view workspace, std::string_view source_text,
                                           const ImportProgress& progress) {
    const fs::path source(source_text);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return fail("Source file not found");
    const std::string ext = lower_extension(source);
    if (std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) == kAudioExtensions.end())
        return fail("Not a supported audio file (.{})", ext);
    const fs::path folder = fs::path(workspace) / kVoiceDirName;
    fs::create_directories(folder, ec);
    if (ec) return fail("create .corvane-voice: {}", ec.message());

    // Looked up before a name is reserved, so a missing ffmpeg leaves no empty memo behind.
    const auto ffmpeg = tools_probe::which("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found — install it from Settings → Tools");
    const std::string stamp = source_mtime_stamp(source);
    const std::string label = label_of(source);
    const fs::path dest = TRY(reserve_memo_name(folder, label.empty() ? stamp + "_import" : stamp + "_" + label));
    // Zero stands for an unknown length; progress_fraction then turns each time report into -1.
    const double duration = probe_duration_sec(source).value_or(0.0);

    ProcessOptions options;
    // "-y" is needed because the destination already exists as the reserved empty file. "-progress
    // pipe:1" puts the progress lines on stdout, apart from the errors on stderr, and "-vn" drops
    // video streams such as cover art.
    options.argv = {*ffmpeg, "-y",   "-nostdin", "-hide_banner", "-loglevel", "error", "-progress", "pipe:1",
                    "-i",    source.string(), "-vn", "-c:a", "aac", "-b:a", "96k", "-ar", "44100", "-ac", "1",
                    dest.string()};
    options.env = {{"PATH", tools_probe::augmented_path_inner()}};
    auto child = ChildProcess::spawn(options, false, true, true);
    if (!child) {
        // From here on a failure has to remove the reserved file, or an empty memo would stay in
        // the folder.
        fs::remove(dest, ec);
        return fail("ffmpeg spawn failed: {}", child.error());
    }
    // Both pipes are drained at once so ffmpeg never stalls on a full one.
    std::thread reader([fd = child->stdout_fd(), duration, &progress] { read_progress(fd, duration, progress); });
    const std::string errors = read_all(child->stderr_fd());
    // The reader borrows `progress` by reference and calls it on its own thread. Joining here
    // keeps that reference valid and keeps the closing 1.0 below from overlapping a report.
    reader.join();
    const int status = child->wait();
    if (status != 0) {
        fs::remove(dest, ec);
        return fail("Transcode failed: {}", trim_white_space(to_utf8_lossy(errors)));
    }
    // Sent on success only, since ffmpeg's last report may fall short of 1 or be -1.
    if (progress) progress(1.0);
    return path_text(dest);
}

Result<std::string> scan_import_sync(std::string_view workspace, std::string_view source_text) {
    const fs::path source(source_text);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return fail("Source file not found");
    const std::string ext = lower_extension(source);
    if (std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) == kImageExtensions.end())
        return fail("Not a supported image file (.{})", ext);
    const fs::path folder = fs::path(workspace) / ".corvane-vision";
    fs::create_directories(folder, ec);
    if (ec) return fail("create .corvane-vision: {}", ec.message());
    const std::string stamp = source_mtime_stamp(source);
    const std::string label = label_of(source);
    const std::string base = label.empty() ? stamp + "_scan" : stamp + "_" + label;
    // Suffixes start at 1 here, unlike the memos' 2: "x.png", then "x_1.png". The stored extension
    // is the lower-cased one, so "Photo.JPG" is kept as ".jpg".
    for (unsigned long n = 0;; ++n) {
        const fs::path candidate = folder / (n == 0 ? fmt::format("{}.{}", base, ext) : fmt::format("{}_{}.{}", base, n, ext));
        if (entry_exists(candidate)) continue;
        // Created exclusively: a name taken meanwhile is never replaced, it is skipped like any
        // other taken name.
        ec = copy_exclusive(source, candidate);
        if (!ec) return path_text(candidate);
        if (ec == std::errc::file_exists) continue;
        return fail("copy image: {}", ec.message());
    }
}

Result<std::string> recording_move_blocking(std::string_view m4a_path, std::string_view target_workspace) {
    // A trailing slash would leave the file name empty and hide the ".m4a" from the check below.
    const fs::path memo = voice::without_trailing_separators(fs::path(m4a_path));
    bool in_voice = false;
    // Walks up through all parents, so a memo in a subfolder of the voice folder passes too. The
    // root is its own parent, and the break ends the walk there.
    for (auto part = memo.parent_path(); !part.empty(); part = part.parent_path()) {
        if (part.filename() == kVoiceDirName) in_voice = true;
        if (part == part.parent_path()) break;
    }
    if (!in_voice || memo.extension() != ".m4a")
        return fail("recording_move: path must be a .m4a inside a .corvane-voice/ folder");
    const fs::path target = fs::path(target_workspace) / kVoiceDirName;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail("create target dir: {}", ec.message());
    const fs::path source_folder = memo.parent_path().empty() ? fs::path(".") : memo.parent_path();
    std::string stem = memo.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) stem = "recording";
    // Without this return the memo's own files would count as taken below, and it would be renamed
    // to "_2" within its own folder.
    if (same_components(source_folder, target)) return std::string(m4a_path);

    std::string new_stem = stem;
    // A stem is free only when none of its eight names exists in the target: a lone "a.srt" there
    // sends memo "a" to "a_2". Testing the memo's name alone could tie the moved memo to another
    // recording's leftovers.
    for (int n = 2;; ++n) {
        const auto names = own_names(new_stem);
        const bool taken =
            std::any_of(names.begin(), names.end(), [&](const std::string& name) { return entry_exists(target / name); });
        if (!taken || n > 9999) break;
        new_stem = fmt::format("{}_{}", stem, n);
    }
    // Checked before the first move, so derived files do not leave without their memo.
    if (!entry_exists(memo)) return fail("recording_move: nothing moved");
    const auto old_names = own_names(stem);
    const auto new_names = own_names(new_stem);
    for (size_t i = 0; i < old_names.size(); ++i) {
        const fs::path from = source_folder / old_names[i];
        // Derived files are optional, and those not present are skipped.
        if (!entry_exists(from)) continue;
        TRY(move_entry(from, target / new_names[i], old_names[i]));
    }
    return path_text(target / new_names[0]);
}

}  // namespace corvane::recordings
