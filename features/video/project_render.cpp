/*
 * Renders a project folder to MP4 by running its Node tooling as a child process. Both renders
 * check the folder and the tool, launch the child with its output piped to reader threads, and
 * wait in poll_child, which also watches for cancelling and the deadline. They differ in how they
 * find the result: one takes the newest file in renders/, the other reads the path from the
 * collected output. The guard owning the child must be declared before the readers, since
 * destruction runs in reverse order.
 */
#include "features/video/project_render.h"

#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/text_lines.h"
#include "features/stt/transcribe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::video {

namespace fs = std::filesystem;

namespace {

// A child ended by a signal has no exit code of its own; -1 makes it count as a failure in the
// callers' non-zero checks.
int exit_code_of(const ChildProcess& child, int code) { return child.signaled() ? -1 : code; }

// The error_code overload makes an unreadable path answer false instead of throwing.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The extension includes its dot, hence the length of 4 and the loop from index 1. Only ASCII
// letters are lowered, so the locale plays no part: ".MP4" and ".Mp4" both match.
bool has_mp4_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() != 4) return false;
    for (std::size_t i = 1; i < 4; ++i)
        if (ext[i] >= 'A' && ext[i] <= 'Z') ext[i] = static_cast<char>(ext[i] - 'A' + 'a');
    return ext == ".mp4";
}

// Waits for the child, between polls looking at the cancel flag and the deadline. Answers the
// exit code (-1 for a signal) once it ended; the readers are joined first.
Result<int> poll_child(transcribe::KillOnDrop& guard, transcribe::OutputReaders& readers, const CancelFlag& cancel,
                       std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll,
                       const std::string& timed_out) {
    ChildProcess& child = guard.child();
    for (;;) {
        // The exit is looked at before cancelling and the deadline, so a child that has already
        // finished is reported by its code even if either came up during the last sleep.
        if (auto code = child.try_wait()) {
            // Joining here means the last lines have been handled before the caller looks at the
            // output.
            readers.join();
            return exit_code_of(child, *code);
        }
        // These returns do not stop the child themselves; the caller's guard does when TRY leaves
        // the calling function.
        if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
        // The message goes in as an argument, not as the format, because it can hold npm arguments
        // with braces in them.
        if (std::chrono::steady_clock::now() >= deadline) return fail("{}", timed_out);
        // The period bounds how late a cancel is noticed: about 150 ms with the default limits.
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace

std::optional<fs::path> newest_mp4_in(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    // A listing that fails midway ends the loop, and the best entry found so far is still
    // answered.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (!has_mp4_extension(path)) continue;
        std::error_code time_ec;
        auto time = fs::last_write_time(path, time_ec);
        // An entry can vanish between the listing and this query; it is passed over without ending
        // the search.
        if (time_ec) continue;
        // The test for an empty best is needed because a default file time is the clock's epoch,
        // not the earliest possible time. The strict comparison keeps the first entry on a tie.
        if (!best || time > best_time) {
            best = path;
            best_time = time;
        }
    }
    return best;
}

Result<std::string> run_hyperframes_render(const fs::path& dir, const CancelFlag& cancel, std::uint64_t job_id,
                                           const SinkPtr& sink, const Tools& tools,
                                           const ProjectRenderLimits& limits) {
    if (!is_file(dir / "index.html")) return fail("not a hyperframes project (no index.html in this folder)");
    auto npx = tools.which("npx");
    if (!npx) return fail("Node.js / npx not found — install Node to render mp4.");
    ProcessOptions options;
    options.argv = {*npx, "--no-install", "hyperframes", "render"};
    options.cwd = dir;
    options.env = transcribe::media_child_env(true);
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch `npx hyperframes render`: {}", transcribe::launch_reason(spawned.error()));
    transcribe::KillOnDrop guard(std::move(*spawned));
    // Declared after the guard, so an early return ends the child (closing its pipes) before the
    // readers are let go.
    transcribe::OutputReaders readers;
    // Both pipes need a reader, or the child could block on the one nobody empties. The lambda
    // holds its own copies of sink and job_id, as it runs beside this function.
    for (int fd : {guard.child().stdout_fd(), guard.child().stderr_fd()})
        readers.start(fd, [sink, job_id](int own) { stream_cr_progress(own, sink, job_id); });
    // The clock starts after the launch, so looking up and starting npx does not use up the limit.
    const auto deadline = std::chrono::steady_clock::now() + limits.hyperframes;
    const int code = TRY(poll_child(
        guard, readers, cancel, deadline, limits.poll,
        fmt::format("hyperframes render timed out after {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(limits.hyperframes).count())));
    if (code != 0) return fail("hyperframes render exited with code {}", code);
    // The path is not taken from the tool's output; the modification time alone decides, so
    // earlier renders may stay in the folder.
    auto found = newest_mp4_in(dir / "renders");
    if (!found) return fail("render finished but no mp4 was found in renders/");
    return answer_path(*found);
}

namespace {

// Filled by the readers of both streams and copied out by run_npm; text may be touched only while
// holding the mutex.
struct CollectedOutput {
    std::mutex mutex;
    std::string text;
};

// Keeps a sliding window of six non-blank lines: of eight, the third to the eighth remain. The
// views point into output, and the join copies them into a string of its own before they go.
std::string output_tail(std::string_view output) {
    std::deque<std::string_view> last;
    for (auto line : text_lines(output)) {
        if (trim_white_space(line).empty()) continue;
        last.push_back(line);
        if (last.size() > 6) last.pop_front();
    }
    if (last.empty()) return "(no output)";
    return fmt::format("{}", fmt::join(last, " · "));
}

}  // namespace

Result<std::string> run_npm(const std::string& npm, const fs::path& dir, const std::vector<std::string>& args,
                            const CancelFlag& cancel, std::uint64_t job_id, const SinkPtr& sink,
                            std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll) {
    // For messages only. The child gets each argument as a separate argv entry, so one with spaces
    // stays whole.
    const std::string joined = fmt::format("{}", fmt::join(args, " "));
    ProcessOptions options;
    options.argv = {npm};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = dir;
    options.env = transcribe::media_child_env(true);
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch npm: {}", transcribe::launch_reason(spawned.error()));
    transcribe::KillOnDrop guard(std::move(*spawned));
    auto collected = std::make_shared<CollectedOutput>();
    transcribe::OutputReaders readers;
    // A line that is not UTF-8 is passed on repaired rather than ending the reading: a reader
    // that stopped would leave the child blocked on a full pipe until the deadline.
    auto collect = [collected, sink, job_id](std::string_view line) {
        {
            // The inner block frees the lock before progress is called, so a slow sink does not
            // keep the other reader from appending.
            std::lock_guard lock(collected->mutex);
            collected->text.append(line);
            collected->text.push_back('\n');
        }
        progress(sink, job_id, line);
    };
    // Each reader gets a callable that shares the same CollectedOutput, so the lines of the two
    // streams interleave in one text.
    readers.start_lines(guard.child().stdout_fd(), collect);
    readers.start_lines(guard.child().stderr_fd(), collect);
    const int code = TRY(poll_child(guard, readers, cancel, deadline, poll, fmt::format("npm {} timed out", joined)));
    std::string output;
    {
        std::lock_guard lock(collected->mutex);
        output = collected->text;
    }
    if (code != 0) return fail("npm {} exited {} — {}", joined, code, output_tail(output));
    return output;
}

Result<std::string> run_revideo_render(const fs::path& dir, const CancelFlag& cancel, std::uint64_t job_id,
                                       const SinkPtr& sink, const Tools& tools, const ProjectRenderLimits& limits) {
    if (!is_file(dir / "package.json") || !is_file(dir / "src" / "render.ts"))
        return fail("not a Revideo project (need package.json + src/render.ts)");
    auto npm = tools.which("npm");
    if (!npm) return fail("npm not found — install Node.js to render.");
    // One deadline covers both npm runs: with the default 1800 seconds, an install that takes 600
    // leaves 1200 for the render.
    const auto deadline = std::chrono::steady_clock::now() + limits.revideo;
    // The folder's presence alone decides; an existing one is not compared with package.json.
    if (!is_folder(dir / "node_modules")) {
        progress(sink, job_id, "Installing dependencies (first render downloads Chromium — this takes a few minutes)…");
        TRY(run_npm(*npm, dir, {"install"}, cancel, job_id, sink, deadline, limits.poll));
    }
    progress(sink, job_id, "Rendering…");
    const std::string output = TRY(run_npm(*npm, dir, {"run", "render"}, cancel, job_id, sink, deadline, limits.poll));

    constexpr std::string_view marker = "Rendered video to ";
    std::optional<std::string> reported;
    auto lines = text_lines(output);
    // Searching from the end makes the last matching line win, and the marker may stand anywhere
    // in it. The path is copied into reported, since the lines are only views into output.
    for (auto it = lines.rbegin(); it != lines.rend() && !reported; ++it)
        if (auto at = it->find(marker); at != std::string_view::npos)
            reported = std::string(trim_white_space(it->substr(at + marker.size())));
    if (!reported) return fail("render finished but reported no output path");
    fs::path file = *reported;
    // The script ran with dir as its working folder, so "out/video.mp4" means dir/out/video.mp4,
    // not a path under this program's own folder.
    if (!file.is_absolute()) file = dir / file;
    // An exit code of 0 and a printed path are not taken as proof: the file itself must be there
    // and hold data.
    if (!non_empty_file(file)) return fail("reported output not found: {}", *reported);
    return answer_path(file);
}

}  // namespace corvane::video
