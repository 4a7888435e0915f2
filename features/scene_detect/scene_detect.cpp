#include "features/scene_detect/scene_detect.h"

#include "core/process.h"
#include "core/text.h"
#include "features/dep_guard/dep_guard.h"

#include <sys/stat.h>

#include <charconv>

namespace corvane::scene_detect {

namespace fs = std::filesystem;

namespace {

// The shortest decimal that reads back as the same number, never with an exponent ("0.4", "1").
std::string threshold_text(double value) {
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

std::optional<double> parse_float(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> ffmpeg_arguments(const fs::path& video, double threshold) {
    // -nostdin: ffmpeg would otherwise read keys from our standard input.
    return {"-nostdin", "-hide_banner",
            "-i",       video.string(),
            "-filter:v", fmt::format("select='gt(scene,{})',showinfo", threshold_text(threshold)),
            "-f",       "null",
            "-"};
}

std::vector<double> scene_times(std::string_view err, std::uint64_t limit) {
    std::vector<double> times;
    std::size_t start = 0;
    while (start < err.size()) {
        auto newline = err.find('\n', start);
        std::string_view line = err.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        start = newline == std::string_view::npos ? err.size() : newline + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto at = line.find("pts_time:");
        if (at == std::string_view::npos) continue;
        std::string_view value = line.substr(at + 9);
        value = value.substr(0, value.find_first_of(" \t"));
        auto time = parse_float(value);
        if (!time) continue;
        times.push_back(*time);
        if (times.size() >= limit) break;
    }
    return times;
}

Result<json> video_scene_detect(const AppHandle& app, const fs::path& video, std::uint64_t limit, double threshold,
                                const Options& options) {
    if (!(threshold >= 0.0 && threshold <= 1.0)) return fail("threshold must be in [0.0, 1.0]");
    struct stat st {};
    if (::stat(video.c_str(), &st) != 0) return fail("video file not found: {}", video.string());

    auto find = options.find_program ? options.find_program : [](std::string_view name) { return dep_guard::find_on_path(name); };
    auto ffmpeg = find("ffmpeg");
    if (!ffmpeg) {
        dep_guard::DependencyMissing report;
        report.dep_id = "ffmpeg";
        report.dep_label = "FFmpeg";
        report.purpose = "비디오 씬 감지";
        report.install_via = "sudo apt install ffmpeg";
        report.brew_present = find("brew").has_value();
        dep_guard::emit_missing(app, report);
        return fail(dep_guard::to_rpc_error(report));
    }

    ProcessOptions run;
    run.argv.push_back(ffmpeg->string());
    for (auto& argument : ffmpeg_arguments(video, threshold)) run.argv.push_back(std::move(argument));
    run.timeout = options.timeout;
    auto output = run_process(run);
    if (!output) return fail("ffmpeg spawn failed: {}", output.error());
    if (output->timed_out) {
        auto ms = options.timeout.count();
        std::string allowed = ms % 60000 == 0 ? fmt::format("{} minutes", ms / 60000) : fmt::format("{} ms", ms);
        return fail("ffmpeg did not finish within {} and was stopped; try a shorter video", allowed);
    }

    SceneAnswer answer;
    answer.file = video.string();
    answer.scene_times_sec = scene_times(to_utf8_lossy(output->err), limit);
    answer.count = answer.scene_times_sec.size();
    answer.threshold = threshold;
    return json(write_record(answer));
}

}  // namespace corvane::scene_detect
