// The coding-agent runner: one child per prompt, watched every 60 ms, killed with its whole
// process group when cancelled or silent for too long.
#include "features/dispatch/dispatch.h"

#include "core/cancel_registry.h"
#include "core/log.h"
#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unique_fd.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace corvane::dispatch {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto supervision_period = std::chrono::milliseconds(60);
// After the child ends, its readers get this long to see the end of its pipes; a background
// process that inherited them would otherwise hold the run open forever.
constexpr auto reader_grace = std::chrono::seconds(2);

struct RunShared {
    std::mutex activity_mutex;
    Clock::time_point last_activity = Clock::now();
    std::atomic<bool> stop{false};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    int readers_done = 0;

    void reader_done() {
        std::lock_guard lock(done_mutex);
        ++readers_done;
        done_cv.notify_all();
    }

    void touch() {
        std::lock_guard lock(activity_mutex);
        last_activity = Clock::now();
    }
    Clock::time_point last() {
        std::lock_guard lock(activity_mutex);
        return last_activity;
    }
};

// Reads the descriptor until end of stream, a read error, or `stop`; hands each chunk on.
template <class OnBytes>
void drain(int fd, RunShared& shared, OnBytes&& on_bytes) {
    char buffer[8192];
    for (;;) {
        // Once told to stop, take only what is already in the pipe, without waiting for more.
        const bool stopping = shared.stop.load(std::memory_order_acquire);
        pollfd pfd{fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, stopping ? 0 : 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (stopping) break;
            continue;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        shared.touch();
        on_bytes(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

// Feeds the prompt to the child's standard input, giving up when the run is over: a child that
// never reads (or a process that inherited the pipe) must not hold the run.
void feed(int fd, std::string_view bytes, RunShared& shared) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);  // a closed pipe is EPIPE here, not a signal
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < bytes.size() && !shared.stop.load(std::memory_order_acquire)) {
        pollfd pfd{fd, POLLOUT, 0};
        int ready = ::poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

bool in_list(std::string_view value, std::initializer_list<std::string_view> list) {
    for (auto item : list)
        if (item == value) return true;
    return false;
}

std::string trim_copy(std::string_view text) { return std::string(trim_blanks(text)); }

// "spawn claude: No such file or directory" → "No such file or directory".
std::string reason_of(const std::string& spawn_error) {
    auto colon = spawn_error.find(": ");
    return colon == std::string::npos ? spawn_error : spawn_error.substr(colon + 2);
}

}  // namespace

std::string_view cli_name(Cli cli) {
    switch (cli) {
        case Cli::claude: return "claude";
        case Cli::codex: return "codex";
        case Cli::gemini: return "gemini";
    }
    return "claude";
}

Result<Cli> parse_cli(std::string_view text) {
    std::string name(trim_blanks(text));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "claude") return Cli::claude;
    if (name == "codex") return Cli::codex;
    if (name == "gemini") return Cli::gemini;
    return fail("unknown cli: {}", name);
}

fs::path default_work_folder() {
    fs::path home = ".";
    if (const char* h = std::getenv("HOME"))
        home = h;
    else if (const char* u = std::getenv("USERPROFILE"))
        home = u;
    return home / ".corvane" / "assistant-work";
}

Result<fs::path> answer_file_path(uint64_t dispatch_id) {
    static std::atomic<uint64_t> serial{0};
    fs::path dir = TRY(private_scratch_dir());
    return dir / fmt::format("corvane-dispatch-{}-{}-{}.txt", ::getpid(), dispatch_id, serial.fetch_add(1) + 1);
}

std::vector<std::string> cli_arguments(const RunInputs& in, const fs::path& answer_file, bool prompt_on_stdin) {
    std::vector<std::string> args;
    const auto& effort = in.effort;
    switch (in.cli) {
        case Cli::claude:
            args = {"--print", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
            if (in.write) {
                args.push_back("--allowedTools=Edit,Write,MultiEdit");
            } else {
                args.push_back("--permission-mode");
                args.push_back("plan");
            }
            if (effort && in_list(*effort, {"low", "medium", "high", "xhigh", "max"})) {
                args.push_back("--effort");
                args.push_back(*effort);
            }
            // claude's flag takes the schema itself, so a file's JSON text is handed over.
            if (in.schema) {
                std::string schema = *in.schema;
                std::ifstream file(*in.schema, std::ios::binary);
                if (file) {
                    std::ostringstream text;
                    text << file.rdbuf();
                    schema = text.str();
                }
                args.push_back("--json-schema");
                args.push_back(schema);
            }
            if (!prompt_on_stdin) {
                args.push_back("--");
                args.push_back(in.prompt);
            }
            break;
        case Cli::codex:
            args = {"exec", "--ephemeral", "--skip-git-repo-check", "-s", in.write ? "workspace-write" : "read-only"};
            if (effort && in_list(*effort, {"minimal", "low", "medium", "high"})) {
                args.push_back("-c");
                args.push_back("model_reasoning_effort=\"" + *effort + "\"");
            }
            if (in.model) {
                args.push_back("-m");
                args.push_back(*in.model);
            }
            args.push_back("-o");
            args.push_back(answer_file.string());
            if (in.schema) {
                args.push_back("--output-schema");
                args.push_back(*in.schema);
            }
            // "-" tells codex to read the prompt from standard input.
            args.push_back("--");
            args.push_back(prompt_on_stdin ? std::string("-") : in.prompt);
            break;
        case Cli::gemini:
            // One argument, so a prompt that begins with "-" is never read as an option. Gemini
            // puts what it reads from standard input before the (then empty) prompt.
            args.push_back("--prompt=" + (prompt_on_stdin ? std::string() : in.prompt));
            args.push_back("--output-format");
            args.push_back("text");
            if (in.write) {
                args.push_back("--approval-mode");
                args.push_back("auto_edit");
            }
            if (in.model) {
                args.push_back("-m");
                args.push_back(*in.model);
            }
            break;
    }
    return args;
}

std::string clean_output(std::string_view text) {
    std::string trimmed = trim_copy(text);
    if (trimmed.size() < 3 || trimmed.compare(0, 3, "```") != 0) return trimmed;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= trimmed.size()) {
        size_t nl = trimmed.find('\n', start);
        std::string line = trimmed.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    lines.erase(lines.begin());
    if (!lines.empty() && trim_blanks(lines.back()) == "```") lines.pop_back();
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    return trim_copy(joined);
}

Result<std::string> run_cli(const RunInputs& in) {
    const std::string name(cli_name(in.cli));
    fs::path answer_file;
    if (in.cli == Cli::codex) {
        answer_file = TRY(answer_file_path(in.dispatch_id));
        std::error_code ignored;
        fs::remove(answer_file, ignored);
    }

    ProcessOptions options;
    options.argv.push_back(name);
    const bool prompt_on_stdin = in.prompt.size() >= max_prompt_argument;
    for (auto& arg : cli_arguments(in, answer_file, prompt_on_stdin)) options.argv.push_back(std::move(arg));
    if (trim_blanks(in.cwd).empty()) {
        fs::path folder = default_work_folder();
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        options.cwd = folder;
    } else {
        options.cwd = fs::path(in.cwd);
    }
    options.env.emplace_back("CORVANE_PRO_CREATE_ACTIVE", "1");
    if (in.cli == Cli::gemini && in.gemini_key && !in.gemini_key->empty())
        options.env.emplace_back("GEMINI_API_KEY", *in.gemini_key);
    if (!in.write) options.env.emplace_back("CORVANE_DISPATCH_READONLY", "1");

    auto spawned = ChildProcess::spawn(options, prompt_on_stdin, true, true);
    if (!spawned) return fail("failed to launch {}: {}", name, reason_of(spawned.error()));
    ChildProcess child = std::move(*spawned);

    auto shared = std::make_shared<RunShared>();
    std::string answer_bytes, error_bytes;
    const int out_fd = child.stdout_fd(), err_fd = child.stderr_fd();
    OutputReader reader(in.dispatch_id, in.sink, in.cli == Cli::claude, in.cli != Cli::codex);
    std::thread out_thread([&, shared] {
        drain(out_fd, *shared, [&](std::string_view bytes) { reader.feed(bytes); });
        answer_bytes = reader.finish();
        shared->reader_done();
    });
    std::thread err_thread([&, shared] { drain(err_fd, *shared, [&](std::string_view bytes) { error_bytes += bytes; });
        shared->reader_done();
    });
    std::thread in_thread;
    if (prompt_on_stdin) {
        const int in_fd = child.stdin_fd();
        in_thread = std::thread([&, in_fd, shared] {
            feed(in_fd, in.prompt, *shared);
            child.close_stdin();
        });
    }
    auto join_all = [&](bool bounded) {
        if (bounded) {
            std::unique_lock lock(shared->done_mutex);
            shared->done_cv.wait_for(lock, reader_grace, [&] { return shared->readers_done == 2; });
        }
        shared->stop.store(true, std::memory_order_release);
        if (in_thread.joinable()) in_thread.join();
        out_thread.join();
        err_thread.join();
    };

    auto kill_and_reap = [&] {
        child.kill_group(SIGKILL);
        child.wait();
        join_all(false);
    };

    for (;;) {
        errno = 0;
        auto status = child.try_wait();
        if (status) break;
        if (in.cancel && in.cancel->load(std::memory_order_acquire)) {
            kill_and_reap();
            return fail("cancelled");
        }
        auto quiet = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - shared->last()).count();
        if (static_cast<uint64_t>(quiet) >= in.silence_secs) {
            kill_and_reap();
            return fail("{} went quiet for {}s", name, in.silence_secs);
        }
        std::this_thread::sleep_for(supervision_period);
    }
    join_all(true);

    int code = *child.try_wait();
    if (child.signaled()) code = -1;
    if (code != 0) {
        std::string err = trim_copy(to_utf8_lossy(error_bytes));
        // claude reports a failed sign-in in its stream, not on stderr.
        if (err.empty() && in.cli == Cli::claude) err = trim_copy(reader.last_result());
        return fail("{} exited {}{}", name, code, err.empty() ? std::string() : " — " + err);
    }

    std::string text;
    if (in.cli == Cli::codex) {
        auto bytes = [&]() -> Result<std::string> {
            UniqueFd fd(::open(answer_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (fd.get() < 0) return fail("{}", std::strerror(errno));
            std::string s;
            if (auto ec = read_to_end(fd.get(), s)) return fail("{}", ec.message());
            if (!is_valid_utf8(s)) return fail("stream did not contain valid UTF-8");
            return s;
        }();
        if (!bytes) return fail("codex produced no output file: {}", bytes.error());
        std::error_code ignored;
        fs::remove(answer_file, ignored);
        text = std::move(*bytes);
    } else {
        text = to_utf8_lossy(answer_bytes);
    }
    std::string cleaned = clean_output(text);
    if (cleaned.empty()) return fail("{} returned an empty response", name);
    return cleaned;
}

// ---- cancel registry ----

namespace {
CancelRegistry& cancels() {
    static auto* registry = new CancelRegistry();  // never destroyed: workers may outlive main
    return *registry;
}
}  // namespace

std::shared_ptr<std::atomic<bool>> register_cancel(uint64_t dispatch_id) { return cancels().add(dispatch_id); }

void cancel(uint64_t dispatch_id) { cancels().cancel(dispatch_id); }

void clear_cancel(uint64_t dispatch_id) { cancels().remove(dispatch_id); }

}  // namespace corvane::dispatch
