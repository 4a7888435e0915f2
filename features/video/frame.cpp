#include "features/video/frame.h"

#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/stt/transcribe.h"
#include "features/tools_probe/tools_probe.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace corvane::video {

namespace fs = std::filesystem;

const Tools& system_tools() {
    static const Tools tools{
        [](std::string_view program) { return tools_probe::which(program); },
        [] { return tools_probe::py_module_python("moviepy", "moviepy"); },
    };
    return tools;
}

void progress(const SinkPtr& sink, std::uint64_t job_id, std::string_view line) {
    if (!sink || line.empty()) return;
    transcribe::emit_progress(*sink, job_id, line);
}

std::string tail_chars(std::string_view text, std::size_t n) {
    // Walk back over n scalar values: a continuation byte never starts one.
    std::size_t start = text.size();
    std::size_t count = 0;
    while (start > 0 && count < n) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        ++count;
    }
    return std::string(text.substr(start));
}

std::string clean_progress_line(std::string_view raw) {
    std::string text = to_utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
            i = j;  // the letter itself goes too; an unfinished sequence runs to the end
        }
    }
    return std::string(trim_white_space(out));
}

void CrLineSplitter::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\r' || c == '\n')
            complete();
        else
            line_.push_back(c);
        // A child that never ends a line must not make its reader hold everything it printed.
        if (line_.size() >= kMaxProgressLine) complete();
    }
}

void CrLineSplitter::finish() { complete(); }

void CrLineSplitter::complete() {
    if (line_.empty()) return;
    std::string text = clean_progress_line(line_);
    line_.clear();
    if (!text.empty()) on_line_(text);
}

void stream_cr_progress(int fd, const SinkPtr& sink, std::uint64_t job_id) {
    CrLineSplitter splitter([&](std::string_view line) { progress(sink, job_id, line); });
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    splitter.finish();
    ::close(fd);
}

fs::path output_folder(const fs::path& input) {
    if (input.empty() || input == input.root_path()) return ".";
    return input.parent_path();
}

std::string output_stem(const fs::path& input, std::string_view fallback) {
    std::string stem = input.stem().native();
    if (stem.empty() || !is_valid_utf8(stem)) return std::string(fallback);
    return stem;
}

std::string output_extension(const fs::path& input) {
    std::string ext = input.extension().native();
    if (!ext.empty()) ext.erase(0, 1);
    if (ext.empty() || !is_valid_utf8(ext)) return "mp4";
    return ext;
}

namespace {

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

fs::path dedup_walk(const fs::path& input, const std::string& stem, const std::string& suffix,
                    const std::string& ext) {
    fs::path folder = output_folder(input);
    fs::path candidate = folder / fmt::format("{}_{}.{}", stem, suffix, ext);
    for (unsigned n = 2; entry_exists(candidate); ++n) candidate = folder / fmt::format("{}_{}_{}.{}", stem, suffix, n, ext);
    return candidate;
}

}  // namespace

fs::path dedup_output_suffixed(const fs::path& input, std::string_view suffix) {
    std::string kept;
    for (char c : suffix)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            kept.push_back(c);
    if (kept.empty()) kept = "edited";
    return dedup_walk(input, output_stem(input, "video"), kept, output_extension(input));
}

fs::path dedup_sibling(const fs::path& input, std::string_view suffix) {
    return dedup_walk(input, output_stem(input, "audio"), std::string(suffix), "m4a");
}

std::string tool_arg(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return path_text(ec ? path : absolute);
}

std::string answer_path(const fs::path& path) { return path_text(path); }

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool non_empty_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

namespace {

// ffprobe's standard output, whatever its exit status; none when it is missing, cannot start
// or hangs.
std::optional<std::string> probe(const fs::path& path, std::vector<std::string> args, const Tools& tools,
                                 bool& missing) {
    missing = false;
    auto ffprobe = tools.which("ffprobe");
    if (!ffprobe) {
        missing = true;
        return std::nullopt;
    }
    ProcessOptions options;
    options.argv.push_back(*ffprobe);
    for (auto& arg : args) options.argv.push_back(std::move(arg));
    options.argv.push_back(tool_arg(path));
    options.env = transcribe::media_child_env(false);
    options.timeout = tools.probe_limit;
    options.max_output = 1 << 20;
    auto run = run_process(options);
    if (!run) {
        missing = true;
        return std::nullopt;
    }
    if (run->timed_out) return std::nullopt;
    return std::move(run->out);
}

std::optional<double> parse_double(std::string_view text) {
    std::string own(text);
    if (own.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(own.c_str(), &end);
    if (end != own.c_str() + own.size() || errno == ERANGE) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> media_duration(const fs::path& path, const Tools& tools) {
    bool missing = false;
    auto out = probe(path, {"-v", "error", "-show_entries", "format=duration", "-of", "default=nokey=1:noprint_wrappers=1"},
                     tools, missing);
    if (!out) return std::nullopt;
    auto value = parse_double(trim_white_space(to_utf8_lossy(*out)));
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

bool has_audio_stream(const fs::path& path, const Tools& tools) {
    bool missing = false;
    auto out = probe(path, {"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"},
                     tools, missing);
    if (!out) return true;  // missing, unstartable or hung: never drop the sound on a guess
    return !out->empty();
}

std::optional<double> parse_frame_rate(std::string_view text) {
    text = trim_white_space(text);
    auto slash = text.find('/');
    auto num = parse_double(slash == std::string_view::npos ? text : text.substr(0, slash));
    if (!num) return std::nullopt;
    auto den = parse_double(slash == std::string_view::npos ? std::string_view("1") : text.substr(slash + 1));
    if (!den || *den == 0) return std::nullopt;
    return *num / *den;
}

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    text = trim_white_space(text);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

VideoDims parse_dims_fps(std::string_view probe_output) {
    std::string_view line = probe_output.substr(0, probe_output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        auto comma = line.find(',', start);
        fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    VideoDims dims;
    if (fields.size() < 2) return dims;
    auto width = parse_u32(fields[0]);
    auto height = parse_u32(fields[1]);
    if (!width || !height) return dims;
    dims.width = *width;
    dims.height = *height;
    if (fields.size() >= 3)
        if (auto rate = parse_frame_rate(fields[2]); rate && *rate > 0) dims.fps = *rate;
    return dims;
}

VideoDims media_dims_fps(const fs::path& path, const Tools& tools) {
    bool missing = false;
    auto out = probe(path,
                     {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate", "-of",
                      "csv=p=0"},
                     tools, missing);
    if (!out) return VideoDims{};
    return parse_dims_fps(to_utf8_lossy(*out));
}

}  // namespace corvane::video
