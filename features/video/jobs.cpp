#include "features/video/jobs.h"

#include "features/video/records.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/siphash.h"
#include "core/text.h"
#include "features/stt/transcribe.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <thread>

namespace corvane::video {

namespace fs = std::filesystem;

Result<VideoCutRequest> read_video_cut_request(const json& value) { return read_record<VideoCutRequest>(value); }
Result<VideoAutocleanRequest> read_video_autoclean_request(const json& value) {
    return read_record<VideoAutocleanRequest>(value);
}
Result<MoviePyRenderRequest> read_moviepy_render_request(const json& value) {
    return read_record<MoviePyRenderRequest>(value);
}

namespace {

int job_exit_code_of(const ChildProcess& child, int code) { return child.signaled() ? -1 : code; }

std::string launch_reason(const std::string& error) { return transcribe::launch_reason(error); }

}  // namespace

// ---- cut ----

Result<std::string> run_video_cut(const VideoCutRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                  const SinkPtr& sink, const Tools& tools, const RenderLimits& limits) {
    auto ffmpeg = tools.which("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found — install it to cut video.");
    const fs::path input = req.input_path;
    if (!is_file(input)) return fail("video not found: {}", req.input_path);
    std::vector<KeptRange> ranges;
    for (const auto& range : req.keep_ranges)
        if (range.start < range.end) ranges.emplace_back(range.start, range.end);
    if (ranges.empty()) return fail("no segments to keep");
    const fs::path output = dedup_output_suffixed(input, req.output_suffix.value_or("edited"));
    TRY(cut_ranges(*ffmpeg, input, ranges, output, cancel, job_id, sink, tools, limits));
    return answer_path(output);
}

// ---- compose ----

namespace {

std::optional<fs::path> sibling_of_recipe(const fs::path& source, std::string_view extension) {
    auto path = recipe_path(source);
    if (!path) return std::nullopt;
    path->replace_extension(extension);
    return path;
}

// Which file a compose of this source last wrote, so that only that file is ever replaced. A
// record without size and time marks a render under way (its partial output is ours too).
struct OwnedOutput {
    std::string name;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime_ns;
};

std::optional<std::int64_t> mtime_ns_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<OwnedOutput> read_owned(const fs::path& source) {
    auto path = sibling_of_recipe(source, ".owner");
    if (!path) return std::nullopt;
    auto bytes = read_file_bytes(*path);
    if (!bytes) return std::nullopt;
    auto value = parse_strict(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    auto name = value->find("output");
    if (name == value->end() || !name->is_string()) return std::nullopt;
    OwnedOutput owned{name->get<std::string>(), std::nullopt, std::nullopt};
    if (auto size = value->find("size"); size != value->end() && size->is_number_unsigned())
        owned.size = size->get<std::uint64_t>();
    if (auto time = value->find("mtime_ns"); time != value->end() && time->is_number_integer())
        owned.mtime_ns = time->get<std::int64_t>();
    return owned;
}

void write_owned(const fs::path& source, const fs::path& output, bool finished) {
    auto path = sibling_of_recipe(source, ".owner");
    if (!path) return;
    std::error_code ec;
    fs::create_directories(path->parent_path().empty() ? fs::path(".") : path->parent_path(), ec);
    ordered_json record = ordered_json::object();
    record["output"] = output.filename().native();
    if (finished) {
        auto size = fs::file_size(output, ec);
        auto time = mtime_ns_of(output);
        if (ec || !time) return;
        record["size"] = static_cast<std::uint64_t>(size);
        record["mtime_ns"] = *time;
    }
    (void)write_file_atomic(*path, record.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool is_ours(const fs::path& candidate, const std::optional<OwnedOutput>& owned) {
    if (!owned || owned->name != candidate.filename().native()) return false;
    if (!owned->size || !owned->mtime_ns) return true;  // our own render was under way
    std::error_code ec;
    auto size = fs::file_size(candidate, ec);
    return !ec && size == *owned->size && mtime_ns_of(candidate) == owned->mtime_ns;
}

bool job_entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

fs::path compose_output(const fs::path& source) {
    const fs::path folder = output_folder(source);
    const std::string stem = output_stem(source, "video"), ext = output_extension(source);
    const auto owned = read_owned(source);
    fs::path candidate = folder / fmt::format("{}_edit.{}", stem, ext);
    for (unsigned n = 2; job_entry_exists(candidate) && !is_ours(candidate, owned); ++n)
        candidate = folder / fmt::format("{}_edit_{}.{}", stem, n, ext);
    return candidate;
}

std::string compose_cache_key(std::int64_t modified_seconds, const EditRecipe& recipe) {
    std::string bytes;
    auto seconds = static_cast<std::uint64_t>(modified_seconds);
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((seconds >> (8 * b)) & 0xff));
    bytes += recipe_compact_text(recipe);
    bytes.push_back('\xff');
    return fmt::format("{:016x}", siphash13(bytes));
}

Result<std::string> run_compose(const fs::path& source, const EditRecipe& recipe, const CancelFlag& cancel,
                                std::uint64_t job_id, const SinkPtr& sink, const Tools& tools,
                                const RenderLimits& limits) {
    auto ffmpeg = tools.which("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found — install it to render edits.");
    if (!is_file(source)) return fail("video not found: {}", path_text(source));
    auto duration = media_duration(source, tools);
    if (!duration) return fail("could not read video duration");
    const auto ranges = kept_ranges(recipe.cards, *duration);
    if (ranges.empty()) return fail("the recipe removes the entire clip");
    const fs::path output = compose_output(source);

    std::optional<std::string> key;
    if (struct stat st {}; ::stat(source.c_str(), &st) == 0) key = compose_cache_key(st.st_mtim.tv_sec, recipe);
    const auto cache_file = sibling_of_recipe(source, ".cache");
    if (key && cache_file) {
        auto cached = read_file_bytes(*cache_file);
        if (cached && trim_white_space(*cached) == *key && non_empty_file(output)) {
            progress(sink, job_id, "no change — using the cached render");
            return answer_path(output);
        }
    }

    Effects effects = plan_effects(recipe.cards);
    EffectSettings settings;
    settings.overlays = plan_overlays(recipe.cards, ranges);
    settings.kenburns = effects.kenburns;
    settings.fade = effects.fade;
    settings.speed = effects.speed;
    settings.speed_on = effects.speed_on;
    std::optional<std::string> python;
    if (!effects.ai_cards.empty()) {
        python = tools.moviepy_python();
        if (!python) return fail("AI edit needs MoviePy — install it in Settings → Tools (Audio/Video).");
    }

    write_owned(source, output, false);
    if (settings.overlays.empty() && !settings.kenburns && !settings.fade && !settings.speed_on)
        TRY(cut_ranges(*ffmpeg, source, ranges, output, cancel, job_id, sink, tools, limits));
    else
        TRY(cut_and_overlay(*ffmpeg, source, ranges, settings, output, cancel, job_id, sink, tools, limits));

    if (!effects.ai_cards.empty()) {
        auto folder = make_private_scratch_dir();
        if (!folder) return fail("ai workdir: {}", folder.error());
        RemovedFolder workdir(*folder);
        const std::size_t n = effects.ai_cards.size();
        for (std::size_t i = 0; i < n; ++i) {
            const json& params = effects.ai_cards[i]->params;
            auto script = params.is_object() ? params.find("script") : params.end();
            if (!params.is_object() || script == params.end() || !script->is_string() ||
                blank(script->get_ref<const std::string&>()))
                continue;
            progress(sink, job_id, fmt::format("AI edit {}/{}…", i + 1, n));
            const fs::path script_file = workdir.path() / fmt::format("ai{}.py", i);
            const fs::path result = workdir.path() / fmt::format("ai{}.mp4", i);
            auto written = write_file_atomic(script_file, script->get_ref<const std::string&>(), 0600);
            if (!written) return fail("ai script: {}", written.error());
            TRY(moviepy_exec(*python, script_file, output, result, cancel, job_id, sink));
            std::error_code ec;
            fs::copy_file(result, output, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail("ai swap: {}", ec.message());
            fs::remove(result, ec);
        }
    }

    write_owned(source, output, true);
    if (key && cache_file) {
        std::error_code ec;
        fs::create_directories(cache_file->parent_path().empty() ? fs::path(".") : cache_file->parent_path(), ec);
        (void)write_file_atomic(*cache_file, *key);
    }
    return answer_path(output);
}

// ---- silence clean-up ----

std::vector<std::string> autoclean_arguments(const VideoAutocleanRequest& req, const fs::path& output) {
    std::vector<std::string> args{tool_arg(req.input_path), "--output", tool_arg(output), "--no-open"};
    if (req.threshold && !req.threshold->empty())
        args.insert(args.end(), {"--edit", fmt::format("audio:threshold={}", *req.threshold)});
    if (req.margin && !req.margin->empty()) args.insert(args.end(), {"--margin", *req.margin});
    return args;
}

namespace {

// The polling loop of a long-running tool: "{tool} exited …", the cancel flag, the deadline.
struct ToolRun {
    std::string exited;       // "auto-editor exited with code {}"
    std::string no_output;    // "… finished but produced no output file"
    std::string timed_out;    // "… timed out after {}s"
};

Result<void> poll_tool(transcribe::KillOnDrop& guard, transcribe::OutputReaders& readers, const fs::path& output,
                       const CancelFlag& cancel, const ToolRun& texts) {
    ChildProcess& child = guard.child();
    const auto deadline = std::chrono::steady_clock::now() + kJobLimit;
    for (;;) {
        if (auto code = child.try_wait()) {
            readers.join();
            if (*code != 0 || child.signaled())
                return fail("{}", fmt::format(fmt::runtime(texts.exited), job_exit_code_of(child, *code)));
            if (!non_empty_file(output)) return fail("{}", texts.no_output);
            return ok();
        }
        if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("{}", fmt::format(fmt::runtime(texts.timed_out), kJobLimit.count()));
        std::this_thread::sleep_for(kToolPoll);
    }
}

}  // namespace

Result<std::string> run_autoclean(const VideoAutocleanRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                  const SinkPtr& sink, const Tools& tools) {
    auto program = tools.which("auto-editor");
    if (!program)
        return fail(
            "Auto-Editor is not installed. Install it with: uv tool install auto-editor (or: pipx install auto-editor / "
            "pip install auto-editor)");
    if (!is_file(req.input_path)) return fail("video not found: {}", req.input_path);
    const fs::path output = dedup_output_suffixed(req.input_path, "edited");
    ProcessOptions options;
    options.argv.push_back(*program);
    for (auto& arg : autoclean_arguments(req, output)) options.argv.push_back(std::move(arg));
    options.env = transcribe::media_child_env(true);
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch auto-editor: {}", launch_reason(spawned.error()));
    transcribe::KillOnDrop guard(std::move(*spawned));
    // Declared after the guard, so an early return kills the child (closing its pipes) before the
    // readers are let go.
    transcribe::OutputReaders readers;
    auto forward = [sink, job_id](std::string_view line) { progress(sink, job_id, line); };
    readers.start_lines(guard.child().stdout_fd(), forward);
    readers.start_lines(guard.child().stderr_fd(), forward);
    TRY(poll_tool(guard, readers, output, cancel,
                  {"auto-editor exited with code {}", "auto-editor finished but produced no output file",
                   "auto-editor timed out after {}s"}));
    return answer_path(output);
}

// ---- MoviePy ----

Result<void> moviepy_exec(const std::string& python, const fs::path& script, const fs::path& source,
                          const fs::path& output, const CancelFlag& cancel, std::uint64_t job_id, const SinkPtr& sink) {
    ProcessOptions options;
    options.argv = {python, tool_arg(script), tool_arg(source), tool_arg(output)};
    options.env = transcribe::media_child_env(true);
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch python3: {}", launch_reason(spawned.error()));
    transcribe::KillOnDrop guard(std::move(*spawned));
    transcribe::OutputReaders readers;
    for (int fd : {guard.child().stdout_fd(), guard.child().stderr_fd()})
        readers.start(fd, [sink, job_id](int own) { stream_cr_progress(own, sink, job_id); });
    return poll_tool(guard, readers, output, cancel,
                     {"moviepy script exited {}", "moviepy finished but produced no output file",
                      "moviepy timed out after {}s"});
}

Result<std::string> run_moviepy_render(const MoviePyRenderRequest& req, const CancelFlag& cancel,
                                       std::uint64_t job_id, const SinkPtr& sink, const Tools& tools) {
    auto python = tools.moviepy_python();
    if (!python) return fail("python3 not found — install Python + moviepy.");
    const fs::path source = req.input_path;
    if (!is_file(source)) return fail("video not found: {}", req.input_path);
    const fs::path script = output_folder(source) / (output_stem(source, "video") + "_movie.py");
    if (auto written = write_file_atomic(script, req.script); !written)
        return fail("write script: {}", written.error());
    const fs::path output = dedup_output_suffixed(source, "movie");
    TRY(moviepy_exec(*python, script, source, output, cancel, job_id, sink));
    return answer_path(output);
}

std::optional<std::string> whisper_tool_name() {
    auto found = transcribe::detect_whisper();
    if (!found) return std::nullopt;
    return std::string(transcribe::display_name(found->kind));
}

}  // namespace corvane::video
