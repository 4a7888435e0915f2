/*
 * Runs ffmpeg and ffprobe for local video work, finds a likely subject in a frame, and manages the
 * output files and folders of such runs. Long encodes go through run_ffmpeg, which reads both
 * output streams in one loop so that a cancel flag or the time limit can end the child. Single
 * frames and duration probes use run_process with the short kGrabLimit instead. Output names are
 * claimed on disk first, and the drop functions remove a claimed file that is no longer wanted.
 */
#include "features/videogen/media.h"
#include "features/videogen/media_paths.h"

#include "core/process.h"
#include "core/text.h"
#include "features/tools_probe/tools_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

namespace corvane::videogen {

using namespace std::chrono_literals;

namespace {

// Atomic because the setter and running encodes may be on different threads. Each run reads it
// once at its start, so a change affects later runs only.
std::atomic<long long> ffmpeg_limit_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegLimit).count()};

// The system's reason out of "spawn {argv0}: {reason}".
std::string spawn_reason(const std::string& error) {
    // "spawn ffmpeg: Permission denied" becomes "Permission denied"; a text without the separator
    // is returned whole.
    auto colon = error.find(": ");
    return colon == std::string::npos ? error : error.substr(colon + 2);
}

// A null flag means the run cannot be cancelled.
bool stopped(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// For the log only: arguments are not quoted, so one with a blank in it looks like two.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

// Reads whatever the open pipes hold, waiting at most `wait` for something to arrive; a pipe at
// its end is closed and set to -1.
void drain(int (&fds)[2], std::string* (&sinks)[2], std::chrono::milliseconds wait) {
    // Only open pipes are polled, so slots and pipe numbers can differ: with stdout closed, slot 0
    // is stderr and which[0] is 1.
    pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) {
            polls[count] = {fds[i], POLLIN, 0};
            which[count++] = i;
        }
    if (count == 0) return;
    int ready = ::poll(polls, count, static_cast<int>(wait.count()));
    // Covers both a timeout and an interrupted poll; the caller's loop simply comes round again.
    if (ready <= 0) return;
    char buffer[65536];
    for (nfds_t k = 0; k < count; ++k) {
        // A closed writing end may report POLLHUP without POLLIN. Reading then gives 0, which is
        // what closes the pipe below; without that test the caller would never see the end.
        if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int i = which[k];
        // One read per pipe and call, at most 64 KiB, so a chatty child cannot keep the caller
        // from checking its flag.
        ssize_t n = ::read(fds[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
}

}  // namespace

void set_ffmpeg_limit_for_tests(std::chrono::milliseconds limit) {
    // Zero or less restores the default limit.
    ffmpeg_limit_ms = limit.count() > 0 ? limit.count()
                                        : std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegLimit).count();
}

std::string ffmpeg_error_tail(std::string_view stderr_text) {
    // The collected lines are views into this string, so it must live until the tail is built.
    std::string text = to_utf8_lossy(stderr_text);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!trim_white_space(line).empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::string tail;
    // Starts three lines from the end: with five lines, i runs over 2, 3 and 4.
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
        if (!tail.empty()) tail += " | ";
        tail += lines[i];
    }
    // The cut keeps the front of the joined tail, so three long lines can lose the end of the last
    // one.
    return std::string(first_chars(tail, 300));
}

Result<void> run_ffmpeg(const std::string& program, std::string_view label, const std::vector<std::string>& args,
                        const CancelFlag& flag) {
    plog(fmt::format("ffmpeg[{}] CMD: {} {}", label, program, joined(args)));
    ProcessOptions options;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env.emplace_back("PATH", tools_probe::augmented_path_inner());
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("ffmpeg spawn: {}", spawn_reason(spawned.error()));
    ChildProcess child = std::move(*spawned);

    // One thread reads both streams and watches the flag and the limit between reads, so a
    // cancel or the limit ends the child within a fraction of a second of being asked.
    std::string out, err;
    // Duplicates let drain close a stream at its end without closing the child object's own
    // descriptors.
    int fds[2] = {::dup(child.stdout_fd()), ::dup(child.stderr_fd())};
    std::string* sinks[2] = {&out, &err};
    const auto limit = std::chrono::milliseconds(ffmpeg_limit_ms.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto close_all = [&] {
        for (int& fd : fds)
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
    };
    std::optional<int> status;
    for (;;) {
        // Tested before the limit and the exit status, so a cancel wins when several are true at
        // once.
        if (stopped(flag)) {
            // The kill must come before the wait, which would otherwise last until the encode
            // ended by itself. The wait then reaps the child.
            child.kill_group();
            child.wait();
            close_all();
            plog(fmt::format("ffmpeg[{}] cancelled", label));
            return fail("cancelled");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            child.kill_group();
            child.wait();
            close_all();
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            plog(fmt::format("ffmpeg[{}] timed out after {}s", label, secs));
            return fail("ffmpeg [{}] timed out after {}s", label, secs);
        }
        // Both streams are emptied before the exit status is asked for: a full pipe would stall
        // the child, and the error tail needs the complete stderr.
        if (fds[0] >= 0 || fds[1] >= 0) {
            drain(fds, sinks, 100ms);
            continue;
        }
        // A child can close its streams and still run, so the status is polled and the flag and
        // limit stay in force.
        status = child.try_wait();
        if (status) break;
        std::this_thread::sleep_for(20ms);
    }
    if (*status == 0 && !child.signaled()) {
        plog(fmt::format("ffmpeg[{}] OK", label));
        return ok();
    }
    // A child ended by a signal is logged as exit -1.
    int code = child.signaled() ? -1 : *status;
    plog(fmt::format("ffmpeg[{}] FAILED (exit {}). FULL STDERR:\n{}", label, code, to_utf8_lossy(err)));
    return fail("ffmpeg [{}] failed: {}", label, ffmpeg_error_tail(err));
}

std::optional<std::pair<double, double>> skin_center(std::string_view rgb24) {
    constexpr int width = 160, height = 90;
    // One frame is 160 * 90 * 3 = 43200 bytes; bytes beyond that are ignored.
    if (rgb24.size() < static_cast<std::size_t>(width * height * 3)) return std::nullopt;
    std::uint64_t sum_x = 0, sum_y = 0, count = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(rgb24.data()) + (y * width + x) * 3;
            int r = p[0], g = p[1], b = p[2];
            int hi = std::max({r, g, b}), lo = std::min({r, g, b});
            // Asks for a clearly reddish, not too dark pixel. (200, 140, 110) passes with a spread
            // of 90 and r - g = 60; the grey (128, 128, 128) has a spread of 0 and fails.
            if (r >= 96 && g > 40 && b > 20 && hi - lo > 15 && std::abs(r - g) > 15 && r > g && r > b) {
                sum_x += static_cast<std::uint64_t>(x);
                sum_y += static_cast<std::uint64_t>(y);
                ++count;
            }
        }
    // Too few pixels say little about a subject; this also keeps the division below away from
    // zero.
    if (count < 40) return std::nullopt;
    // The mean column is divided by the width: a mean x of 80 gives 0.5. The largest index is 159,
    // so the result stays below 1.
    return std::pair{static_cast<double>(sum_x) / static_cast<double>(count) / width,
                     static_cast<double>(sum_y) / static_cast<double>(count) / height};
}

std::optional<std::pair<double, double>> detect_subject_center(const std::string& ffmpeg, const std::string& video,
                                                               double t) {
    ProcessOptions options;
    // The scale and the rgb24 format must match the frame size skin_center assumes. A time past
    // the end yields no bytes, which it reports as no centre.
    options.argv = {ffmpeg, "-v", "error", "-ss", fmt::format("{:.3f}", t), "-i", video, "-frames:v", "1",
                    "-vf", fmt::format("scale={}:{}", 160, 90), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
    options.timeout = kGrabLimit;
    auto ran = run_process(options);
    if (!ran || !ran->success()) return std::nullopt;
    return skin_center(ran->out);
}

Result<double> probe_duration(const std::string& ffprobe, const std::string& video) {
    ProcessOptions options;
    options.argv = {ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", video};
    options.env.emplace_back("PATH", tools_probe::augmented_path_inner());
    options.timeout = kGrabLimit;
    auto ran = run_process(options);
    if (!ran) return fail("ffprobe: {}", spawn_reason(ran.error()));
    std::string text = to_utf8_lossy(ran->out);
    std::string_view number = trim_white_space(text);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole output must be one number, so an empty answer or "N/A" is an error, not a duration
    // of 0.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size())
        return fail("could not read video duration");
    return value;
}

namespace media_detail {
namespace fs = std::filesystem;

bool is_dir(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// An absolute path starts with "/", so a file named like "-x" cannot be taken for an option.
// Normalising is textual and leaves symbolic links unresolved.
std::string absolute_text(const std::string& path) {
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

Result<fs::path> reserve_output(const fs::path& folder, std::string_view stem, std::string_view ext) {
    for (int n = 1; n < 10000; ++n) {
        auto candidate = output_name(folder, stem, ext, n);
        // O_EXCL checks and creates in one step, so two runs cannot claim the same name. The empty
        // file stays behind as the claim.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only a taken name moves on to the next number; a missing folder or denied permission
        // would fail for each of them.
        if (errno != EEXIST) return fail("write: {}", std::strerror(errno));
    }
    return fail("write: no free name for {} in {}", stem, folder.string());
}

void drop_if_empty(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is left in place. `!ec` comes last because
    // file_size sets it.
    if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::file_size(path, ec) == 0 && !ec) fs::remove(path, ec);
}

Result<fs::path> make_run_folder(const fs::path& cwd, std::uint64_t stamp) {
    std::error_code ec;
    fs::path parent = cwd / ".corvane";
    fs::create_directories(parent, ec);
    if (ec) return fail("mkdir: {}", ec.message());
    const std::string stem = fmt::format("removebg-{}", stamp);
    for (int n = 1; n < 10000; ++n) {
        fs::path candidate = parent / (n == 1 ? stem : fmt::format("{}_{}", stem, n));
        // Returns false without an error when the folder already exists, and the next number is
        // tried: "removebg-17", then "removebg-17_2".
        if (fs::create_directory(candidate, ec)) return candidate;
        if (ec) return fail("mkdir: {}", ec.message());
    }
    return fail("mkdir: no free name for {} in {}", stem, parent.string());
}

// Unlike drop_if_empty, this removes a regular file of any size, such as a partly written one.
void drop_output(const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

}  // namespace media_detail

Result<FramePreview> video_frame_data_url(const std::string& source, double at_secs) {
    if (!media_detail::is_file(source)) return fail("source video not found: {}", source);
    auto ffmpeg = tools_probe::which("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found");
    ProcessOptions options;
    // A negative time becomes 0. The height of -2 keeps the aspect ratio and rounds to an even
    // number.
    options.argv = {to_utf8_lossy(*ffmpeg), "-v", "error", "-ss", fmt::format("{:.3f}", std::max(at_secs, 0.0)),
                    "-i", media_detail::absolute_text(source), "-frames:v", "1", "-vf", "scale=640:-2", "-f", "image2pipe",
                    "-vcodec", "mjpeg", "-"};
    options.timeout = kGrabLimit;
    auto ran = run_process(options);
    if (!ran) return fail("ffmpeg: {}", spawn_reason(ran.error()));
    if (ran->timed_out) return fail("ffmpeg: timed out after {}s", kGrabLimit.count());
    // A position past the end can exit with 0 and write nothing, so the empty output is tested
    // too.
    if (ran->exit_code != 0 || ran->out.empty()) return fail("could not read a frame at that position");
    FramePreview preview;
    preview.url = "data:image/jpeg;base64," + base64_encode(ran->out);
    // The duration is an extra: without ffprobe, or when the probe fails, it stays 0 and the frame
    // is still returned.
    if (auto ffprobe = tools_probe::which("ffprobe")) {
        auto duration = probe_duration(to_utf8_lossy(*ffprobe), media_detail::absolute_text(source));
        if (duration) preview.duration = *duration;
    }
    return preview;
}

Result<std::string> image_data_url(const std::string& path) {
    auto image = TRY(read_image_b64(path));
    return fmt::format("data:{};base64,{}", image.mime, image.base64);
}

}  // namespace corvane::videogen
