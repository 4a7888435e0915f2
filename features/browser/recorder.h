#pragma once
// Recording of the browser's screencast to an MP4 with ffmpeg: the latest frame is handed to
// ffmpeg at a steady rate, so a page that does not change still gives a video of its length.
// What the machine plays meanwhile is captured beside it and muxed in at the end; without a
// sound server (or when the mux fails) the video stays silent.
#include "core/paths.h"
#include "core/process.h"
#include "core/result.h"
#include "features/system_audio/system_audio.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvane::browser {

inline constexpr std::uint32_t default_fps = 24;
std::uint32_t recording_fps(std::optional<std::uint32_t> asked);  // 24 when none; held within 5..60

// The default file: "corvane-recording-{YYYYMMDD-HHMMSS}.mp4" in the user's download folder.
std::filesystem::path default_recording_path();

class Recorder {
public:
    // `browser_pid` only goes into the sound capture's log line.
    static Result<std::shared_ptr<Recorder>> start(std::optional<std::string> path, std::optional<std::uint32_t> fps,
                                                   std::optional<pid_t> browser_pid = std::nullopt);
    ~Recorder();
    const std::string& path() const { return path_; }
    void push(const std::string& jpeg_base64);
    // Ends the video; answers its path.
    std::string finish();

private:
    Recorder() = default;
    void feed_loop();
    void start_sound(std::optional<pid_t> browser_pid);
    void mux_sound();

    std::string path_;
    std::uint32_t fps_ = default_fps;
    std::optional<ChildProcess> ffmpeg_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string frame_;  // decoded JPEG bytes
    bool stopping_ = false;
    bool finished_ = false;
    std::thread feeder_;
    std::unique_ptr<RemovedFolder> scratch_;  // holds the raw sound until the mux is done
    std::optional<system_audio::AudioCapture> sound_;
    std::filesystem::path sound_path_;
};

}  // namespace corvane::browser
