#pragma once
// Small real media for the editor's tests: clips made by ffmpeg in the test's own folder, a
// progress sink that records what the jobs sent, and probes of the results.
#include "core/process.h"
#include "features/command_write/command_write.h"
#include "features/video/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::video::fixture {

namespace fs = std::filesystem;

class RecordingSink final : public command_write::ProgressSink {
public:
    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload.dump());
        lines_.push_back(payload.value("line", std::string()));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<std::string> lines_;
};

inline std::string run_ok(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = std::chrono::minutes(5);
    auto run = run_process(options);
    EXPECT_TRUE(run && run->success()) << options.argv[0] << " " << (run ? run->err : run.error());
    return run ? run->out : std::string();
}

// testsrc2 at 320×240, 25 fps, with a 440 Hz tone unless `sound` is false.
inline fs::path make_clip(const fs::path& path, double seconds, bool sound = true) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=320x240:rate=25:duration=" + std::to_string(seconds)};
    if (sound)
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-shortest"});
    argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25"});
    if (sound) argv.insert(argv.end(), {"-c:a", "aac"});
    argv.push_back(path.string());
    run_ok(argv);
    return path;
}

inline fs::path make_png(const fs::path& path, const std::string& color = "red", const std::string& size = "64x32") {
    run_ok({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=" + color + ":s=" + size, "-frames:v",
            "1", path.string()});
    return path;
}

inline double probe_duration(const fs::path& path) {
    auto out = run_ok({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path.string()});
    return std::atof(out.c_str());
}

inline bool probe_has_audio(const fs::path& path) {
    return !run_ok({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0",
                    path.string()})
                .empty();
}

inline std::string probe_size(const fs::path& path) {
    auto out = run_ok({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                       "csv=p=0", path.string()});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline int frame_count(const fs::path& path) {
    auto out = run_ok({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=nb_read_frames", "-of", "csv=p=0", path.string()});
    return std::atoi(out.c_str());
}

// The RGB value of one pixel of the frame at `t` seconds.
inline std::vector<int> pixel_at(const fs::path& path, double t, int x, int y) {
    auto out = run_ok({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(t), "-i", path.string(), "-frames:v", "1",
                       "-vf", "format=rgb24,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo", "-pix_fmt",
                       "rgb24", "-"});
    std::vector<int> rgb;
    for (unsigned char c : out) rgb.push_back(c);
    return rgb;
}

// Waits for a condition with a generous limit, for a machine that may be busy.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A cancel flag not yet raised.
inline CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The real lookup, but `program` is the given script: a stand-in that hangs, fails or records.
inline Tools tools_with_script(const fs::path& at, std::string program, const std::string& script) {
    std::ofstream(at) << script;
    fs::permissions(at, fs::perms::owner_all);
    Tools tools = system_tools();
    auto real = tools.which;
    tools.which = [real, program = std::move(program), at](std::string_view wanted) -> std::optional<std::string> {
        if (wanted == program) return at.string();
        return real(wanted);
    };
    return tools;
}

// The real lookup with some programs taken away, or an interpreter put in.
inline Tools tools_without(std::vector<std::string> missing) {
    Tools tools = system_tools();
    auto real = tools.which;
    tools.which = [real, missing](std::string_view program) -> std::optional<std::string> {
        for (const auto& name : missing)
            if (name == program) return std::nullopt;
        return real(program);
    };
    return tools;
}

// Whether `pid` has ended: gone, or a zombie waiting for its reaper.
inline bool process_gone(pid_t pid) {
    std::error_code ec;
    fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!fs::exists(stat, ec)) return true;
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(") ");
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

inline bool non_empty(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0;
}

// Runs the rest of a test in another working folder.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(previous_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path previous_;
};

}  // namespace corvane::video::fixture
