/*
 * Puts frame images and backup copies on disk and works out where they belong. save_video_frame
 * tries up to three targets in turn through try_write; the first success ends the search and the
 * errors of earlier targets are dropped. downloads_dir supplies the last target by asking an
 * external tool, with a fixed folder as its fallback. backup_copy_path only computes a path and
 * creates nothing, while backup_file_copy copies between whatever two paths it is given.
 */
#include "features/sidecars/frames.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "features/sidecars/placement.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::sidecars {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// xdg-user-dir is a small shell script; anything slower than this is stuck.
constexpr auto kUserDirTimeout = 2s;

// Stops at one character, so "/" stays the root instead of becoming empty.
std::string without_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool has_file_name(const fs::path& path) {
    // native() refers into the temporary that filename() returns, so the name has to be a copy; a
    // reference would dangle.
    auto name = path.filename().native();
    return !name.empty() && name != "." && name != "..";
}

// Creates the target's folder and writes the bytes, replacing what is there. The errors only
// tell the caller that this place failed.
Result<void> try_write(const fs::path& target, std::string_view bytes) {
    // Checked before any folder is made, so a target such as "out/" leaves no new folder behind.
    if (!has_file_name(target)) return fail("write {}: {}", target.string(), std::strerror(EISDIR));
    const fs::path folder = target.parent_path();
    // A bare file name has no parent path. It is written relative to the current folder and there
    // is nothing to create.
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail("mkdir {}: {}", folder.string(), ec.message());
    }
    auto written = write_file_atomic(target, bytes);
    if (!written)
        return fail("write {}: {}", target.string(), detail::split_atomic_write_error(written.error(), target).reason);
    return ok();
}

std::string frame_name(const fs::path& suggested) {
    if (!has_file_name(suggested)) return "capture.png";
    return to_utf8_lossy(suggested.filename().native());
}

std::string hex_prefix_of_sha256(std::string_view text) {
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                                text.size());
    // Copied before the digest is freed. GLib answers null for a checksum type it does not
    // support; the text is then empty, which substr(0, 8) accepts.
    std::string hex(digest ? digest : "");
    g_free(digest);
    return hex.substr(0, 8);
}

}  // namespace

std::optional<fs::path> downloads_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    fs::path fallback = *home / "Downloads";

    ProcessOptions options;
    options.argv = {"xdg-user-dir", "DOWNLOAD"};
    // Hands the script the same home folder that its answer is compared with below.
    options.env = {{"HOME", home->string()}};
    options.timeout = kUserDirTimeout;
    options.max_output = 64 * 1024;
    auto run = run_process(options);
    if (!run || !run->success()) return fallback;

    std::string answer = run->out;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' '))
        answer.pop_back();
    // A relative answer would depend on the current folder, so only an absolute one is taken.
    if (answer.empty() || answer.front() != '/') return fallback;
    // Slashes are trimmed on both sides, so the answer "/home/u/" still counts as the home folder
    // "/home/u".
    if (without_trailing_slashes(answer) == without_trailing_slashes(home->string())) return fallback;
    return fs::path(answer);
}

Result<std::string> save_video_frame(const fs::path& video, const fs::path& suggested, std::string_view bytes) {
    if (try_write(suggested, bytes)) return to_utf8_lossy(suggested.native());

    const std::string name = frame_name(suggested);
    const fs::path video_folder = video.parent_path();
    // A video given as a bare file name has no folder part; the downloads folder is then the next
    // place tried.
    if (!video_folder.empty()) {
        fs::path target = video_folder / ".corvane" / "cache" / "captures" / name;
        if (try_write(target, bytes)) return to_utf8_lossy(target.native());
    }
    if (auto downloads = downloads_dir()) {
        fs::path target = *downloads / name;
        if (try_write(target, bytes)) return to_utf8_lossy(target.native());
    }
    return fail("could not save frame to any of: {}, cache dir, ~/Downloads", suggested.string());
}

Result<void> backup_file_copy(const fs::path& src, const fs::path& dest) {
    std::error_code ec;
    const fs::path folder = dest.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) return fail("mkdir: {}", ec.message());
    }
    // Without overwrite_existing, a dest that already exists would be an error. When src and dest
    // are the same file it is an error even so.
    fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("copy: {}", ec.message());
    return ok();
}

std::optional<fs::path> backup_copy_path(const fs::path& file, std::chrono::system_clock::time_point now) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    std::string stamp = rfc3339_utc_millis(now);
    std::replace_if(stamp.begin(), stamp.end(), [](char c) { return c == ':' || c == '.'; }, '-');
    // This tells apart files of one name from different folders. The path is hashed as spelled, so
    // a relative and an absolute spelling of one folder give different results.
    const std::string folder_hash = hex_prefix_of_sha256(file.parent_path().native());
    return *home / ".corvane-backup" / folder_hash / (file.filename().native() + "." + stamp + ".predisk");
}

}  // namespace corvane::sidecars
