#include "features/browser/recorder.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

bool write_all(int fd, const std::string& bytes) {
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    std::size_t sent = 0;
    bool good = true;
    while (sent < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good = false;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (!good && errno == EPIPE) {
        struct timespec zero {};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return good;
}

std::optional<fs::path> download_dir() {
    ProcessOptions options;
    options.argv = {"xdg-user-dir", "DOWNLOAD"};
    options.timeout = std::chrono::seconds(5);
    if (auto out = run_process(options); out && out->success()) {
        std::string dir = out->out;
        while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
        auto home = home_dir();
        // xdg-user-dir answers the home folder itself when no download folder is set.
        if (!dir.empty() && fs::path(dir).is_absolute() && (!home || fs::path(dir) != *home)) return fs::path(dir);
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Downloads";
}

}  // namespace

std::uint32_t recording_fps(std::optional<std::uint32_t> asked) {
    if (!asked) return default_fps;
    return std::clamp<std::uint32_t>(*asked, 5, 60);
}

fs::path default_recording_path() {
    auto dir = download_dir().value_or(fs::temp_directory_path());
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return dir / fmt::format("corvane-recording-{}.mp4", stamp);
}

Result<std::shared_ptr<Recorder>> Recorder::start(std::optional<std::string> path, std::optional<std::uint32_t> fps,
                                                   std::optional<pid_t> browser_pid) {
    if (!on_path("ffmpeg")) return fail("ffmpeg is not installed");
    auto recorder = std::shared_ptr<Recorder>(new Recorder());
    fs::path file = path && !path->empty() ? fs::path(*path) : default_recording_path();
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    recorder->path_ = fs::absolute(file).string();
    recorder->fps_ = recording_fps(fps);
    ProcessOptions options;
    std::string rate = std::to_string(recorder->fps_);
    // Frames arrive as JPEG of any size; the encoder needs even dimensions.
    options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "image2pipe", "-c:v", "mjpeg", "-framerate", rate, "-i", "pipe:0",
                    "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p", "-c:v", "libx264",
                    "-preset", "veryfast", "-r", rate, "-movflags", "+faststart",
                    fs::absolute(file).string()};
    // Its standard output stays away from ours (the headless shell's protocol runs there).
    auto child = ChildProcess::spawn(options, true, true, false);
    if (!child) return fail("ffmpeg: {}", child.error());
    recorder->ffmpeg_.emplace(std::move(*child));
    // Before the first frame goes out, so that sound and picture begin together.
    recorder->start_sound(browser_pid);
    recorder->feeder_ = std::thread([raw = recorder.get()] { raw->feed_loop(); });
    return recorder;
}

Recorder::~Recorder() { (void)finish(); }

void Recorder::push(const std::string& jpeg_base64) {
    auto bytes = base64_decode(jpeg_base64);
    if (!bytes) return;
    std::lock_guard lock(mutex_);
    frame_ = std::move(*bytes);
    wake_.notify_all();
}

void Recorder::feed_loop() {
    using Clock = std::chrono::steady_clock;
    const auto step = std::chrono::nanoseconds(1'000'000'000 / fps_);
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stopping_ || !frame_.empty(); });
    auto next = Clock::now();
    while (!stopping_) {
        std::string frame = frame_;
        lock.unlock();
        bool written = write_all(ffmpeg_->stdin_fd(), frame);
        lock.lock();
        if (!written) break;
        next += step;
        wake_.wait_until(lock, next, [&] { return stopping_; });
    }
}

std::string Recorder::finish() {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return path_;
        finished_ = true;
        stopping_ = true;
        wake_.notify_all();
    }
    if (feeder_.joinable()) feeder_.join();
    // The sound ends with the last frame, before ffmpeg's input closes.
    if (sound_) {
        system_audio::stop(std::move(*sound_));
        sound_.reset();
    }
    bool video_done = false;
    if (ffmpeg_) {
        ffmpeg_->close_stdin();
        // ffmpeg writes the file's index once its input ends; give it time, then end it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::optional<int> status;
        while (!(status = ffmpeg_->try_wait()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        video_done = status == 0;
        ffmpeg_.reset();
    }
    if (video_done && !sound_path_.empty()) mux_sound();
    scratch_.reset();
    return path_;
}

void Recorder::start_sound(std::optional<pid_t> browser_pid) {
    auto dir = make_private_scratch_dir();
    if (!dir) {
        diag("SYSAUDIO", "no working folder for the sound, recording without it: {}", dir.error());
        return;
    }
    scratch_ = std::make_unique<RemovedFolder>(*dir);
    fs::path raw = *dir / "audio.f32le";
    auto capture = system_audio::start(raw.string(), browser_pid);
    if (!capture) {
        diag("SYSAUDIO", "recording without sound: {}", capture.error());
        return;
    }
    sound_.emplace(std::move(*capture));
    sound_path_ = raw;
}

// Puts the captured sound beside the finished video: the muxed file is written next to the
// recording and renamed over it, so the recording is either the silent video or the one with
// sound, never half of one.
void Recorder::mux_sound() {
    std::error_code ec;
    auto raw_size = fs::file_size(sound_path_, ec);
    if (ec || raw_size == 0) {
        diag("SYSAUDIO", "no sound was captured; {} stays silent", path_);
        return;
    }
    fs::path video(path_);
    std::string temp = (video.parent_path() / ("." + video.filename().string() + ".sound-XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        diag("SYSAUDIO", "mux failed, {} stays silent: {}", path_, std::strerror(errno));
        return;
    }
    // The recording keeps the permissions ffmpeg gave it, not the temporary file's private ones.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    ::close(fd);
    ProcessOptions options;
    options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", path_,
                    "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", sound_path_.string(),
                    "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-shortest",
                    "-movflags", "+faststart", "-f", "mp4", temp};
    // Copying the picture and encoding an hour of sound takes well under a minute.
    options.timeout = std::chrono::minutes(10);
    auto muxed = run_process(options);
    std::string failure;
    if (!muxed) {
        failure = muxed.error();
    } else if (!muxed->success()) {
        failure = muxed->timed_out ? "timed out" : exit_status_text(*muxed);
        std::string err = muxed->err;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
        if (!err.empty()) failure += ": " + err.substr(err.size() > 500 ? err.size() - 500 : 0);
    } else if (::rename(temp.c_str(), path_.c_str()) != 0) {
        failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        fs::remove(temp, ec);
        diag("SYSAUDIO", "mux failed, {} stays silent: {}", path_, failure);
        return;
    }
    diag("SYSAUDIO", "muxed the sound into {}", path_);
}

}  // namespace corvane::browser
