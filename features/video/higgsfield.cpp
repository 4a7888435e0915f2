#include "features/video/higgsfield.h"

#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/stt/transcribe.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::video {

namespace fs = std::filesystem;

std::string higgsfield_prompt(const HiggsfieldGenRequest& req) {
    std::string text = "You have the Higgsfield MCP tools available. Generate ONE video and return its URL.\n";
    text += fmt::format("Description: {}\n", trim_white_space(req.prompt));
    if (req.reference_path && !req.reference_path->empty())
        text += fmt::format("Use this local image as the input image (image-to-video): {}\n", *req.reference_path);
    text +=
        "Steps: (1) call generate_video — image-to-video if a reference image is given, else text-to-video — with the "
        "description. (2) It returns a generation/job id; poll get_generation_status (about every 10s) until the "
        "status is completed/succeeded. (3) Then output ONLY the final hosted MP4 URL on a single line — no other "
        "text, no markdown, no explanation.";
    return text;
}

namespace {

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> white_space_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        auto [c, length] = code_point_at(text, i);
        if (is_white_space(c)) {
            if (i > start) pieces.push_back(text.substr(start, i - start));
            start = i + length;
        }
        i += length;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

std::string_view trim_wrapping(std::string_view piece) {
    constexpr std::string_view wrapping = "\"'(),<>`";
    while (!piece.empty() && wrapping.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
    while (!piece.empty() && wrapping.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
    return piece;
}

}  // namespace

std::optional<std::string> hf_extract_url(std::string_view answer) {
    std::vector<std::string_view> pieces;
    for (auto piece : white_space_pieces(answer)) pieces.push_back(trim_wrapping(piece));
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        if (it->starts_with("http") && it->find(".mp4") != std::string_view::npos) return std::string(*it);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        if (it->starts_with("https://")) return std::string(*it);
    return std::nullopt;
}

namespace {

int exit_code_of(const ChildProcess& child, int code) { return child.signaled() ? -1 : code; }

// The agent's whole answer, read on a thread of its own and looked at after it was joined.
struct AnswerBuffer {
    std::mutex mutex;
    std::string text;
};

Result<std::string> run_agent(const std::string& claude, const std::string& prompt, const fs::path& cwd,
                              const CancelFlag& cancel, std::uint64_t job_id, const SinkPtr& sink,
                              const HiggsfieldLimits& limits) {
    ProcessOptions options;
    options.argv = {claude, "--print", "--output-format", "text", "--allowedTools=mcp__higgsfield__*", prompt};
    options.cwd = cwd;
    options.env = transcribe::media_child_env(false);
    auto spawned = ChildProcess::spawn(options, false, true, true);
    if (!spawned) return fail("failed to launch claude: {}", transcribe::launch_reason(spawned.error()));
    // The child leads a process group of its own, so a cancel also ends what the agent started.
    transcribe::KillOnDrop guard(std::move(*spawned));
    ChildProcess& child = guard.child();
    auto answer = std::make_shared<AnswerBuffer>();
    transcribe::OutputReaders readers;
    readers.start(child.stdout_fd(), [answer](int own) {
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(own, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(answer->mutex);
            answer->text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(own);
    });
    readers.start(child.stderr_fd(), [sink, job_id](int own) { stream_cr_progress(own, sink, job_id); });

    const auto deadline = std::chrono::steady_clock::now() + limits.agent_limit;
    for (;;) {
        if (auto code = child.try_wait()) {
            readers.join();
            if (*code != 0 || child.signaled()) return fail("claude exited {}", exit_code_of(child, *code));
            std::lock_guard lock(answer->mutex);
            return answer->text;
        }
        if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("Higgsfield generation timed out after {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(limits.agent_limit).count());
        std::this_thread::sleep_for(limits.poll);
    }
}

}  // namespace

Result<std::string> run_higgsfield_gen(const HiggsfieldGenRequest& req, const CancelFlag& cancel,
                                       std::uint64_t job_id, const SinkPtr& sink, const Tools& tools,
                                       const HiggsfieldLimits& limits) {
    if (req.cli != "claude")
        return fail("Higgsfield generation currently runs via Claude Code — connect it in Settings → AI.");
    auto claude = tools.which("claude");
    if (!claude) return fail("claude not found — install it and connect Higgsfield (Settings → AI).");
    std::error_code ec;
    const fs::path cwd = req.cwd;
    if (req.cwd.empty() || !fs::is_directory(cwd, ec)) return fail("open a workspace folder first");

    progress(sink, job_id, "Generating with Higgsfield (cloud — this can take a few minutes)…");
    const std::string answer = TRY(run_agent(*claude, higgsfield_prompt(req), cwd, cancel, job_id, sink, limits));
    auto url = hf_extract_url(answer);
    if (!url)
        return fail("No video URL was returned.\n\n{}", trim_white_space(tail_chars(to_utf8_lossy(answer), 1200)));

    progress(sink, job_id, "Downloading the clip…");
    auto curl = tools.which("curl");
    if (!curl) return fail("curl not found");
    const std::time_t now = std::time(nullptr);
    const fs::path output = cwd / fmt::format("higgsfield-{}.mp4", now > 0 ? now : 0);
    ProcessOptions options;
    options.argv = {*curl, "-L", "--fail", "-sS", "--max-time", std::to_string(limits.download_limit.count()),
                    "-o",  tool_arg(output), *url};
    options.env = transcribe::media_child_env(false);
    // curl ends itself at --max-time; this only catches a curl that does not.
    options.timeout = limits.download_limit + std::chrono::seconds(60);
    auto run = run_process(options);
    if (!run) return fail("curl: {}", transcribe::launch_reason(run.error()));
    if (!run->success()) return fail("download failed (curl {}). URL: {}", run->exit_code, *url);
    if (!non_empty_file(output)) return fail("downloaded file is empty");
    return answer_path(output);
}

}  // namespace corvane::video
