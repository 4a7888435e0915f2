#include "features/print_export/print_export.h"

#include "core/fs_write.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "features/desktop_places/desktop_places.h"
#include "features/file_ops/file_ops.h"
#include "features/file_server/file_server.h"
#include "platform/commands/command_table.h"
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace corvane::print_export {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoBrowser = "Chrome/Chromium not found. Please install Google Chrome for PDF export.";
constexpr std::string_view kTimedOut = "PDF export timed out — Chrome did not finish within 30s.";
// Enough of the browser's complaints to explain a failure; the rest is read and dropped.
constexpr size_t kLogLimit = 1u << 20;

Result<fs::path> make_export_dir() {
    auto base = private_scratch_dir();
    if (!base) return fail("Failed to write temp HTML: {}", base.error());
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    std::string templ = (*base / fmt::format("corvane-export-pdf-{}-{}-XXXXXX", ::getpid(), nanos < 0 ? 0 : nanos)).string();
    if (!::mkdtemp(templ.data())) return fail("Failed to write temp HTML: {}", std::strerror(errno));
    return fs::path(templ);
}

bool non_empty_file(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

std::optional<uintmax_t> size_of(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

std::string trimmed(std::string text) {
    const char* space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Moves whatever the browser has written so far out of its pipes: standard output is dropped,
// standard error goes to the log. Never blocks, so the browser never stalls on a full pipe
// between two looks.
class OutputPump {
public:
    OutputPump(const ChildProcess& child, int log_fd) : out_(child.stdout_fd()), err_(child.stderr_fd()), log_(log_fd) {
        for (int fd : {out_, err_})
            if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    void drain() {
        char buffer[16384];
        for (int fd : {out_, err_}) {
            if (fd < 0) continue;
            for (;;) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                if (fd == err_ && logged_ < kLogLimit) {
                    size_t keep = std::min(static_cast<size_t>(n), kLogLimit - logged_);
                    if (::write(log_, buffer, keep) > 0) logged_ += keep;
                }
            }
        }
    }

private:
    int out_, err_, log_;
    size_t logged_ = 0;
};

void end_child(ChildProcess& child) {
    child.kill_group(SIGKILL);
    child.wait();
}

}  // namespace

Result<void> print_html(std::string_view content) {
    auto path = TRY(file_server::write_temp_html(content));
    auto opened = file_ops::open_external(path);
    if (opened) return ok();
    // The launcher names the value it was given before the system's reason; the reason is
    // what this message carries.
    std::string reason = opened.error();
    std::string prefix = fmt::format("open {}: ", path);
    if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    return fail("Failed to open file: {}", reason);
}

Result<void> print_dialog(shell::Shell& shell, std::string_view content, std::chrono::milliseconds print_delay) {
    // A private folder of this process: the preview window loads this file, and in a shared
    // temporary folder someone else could swap it under the fixed name.
    auto dir = private_scratch_dir();
    if (!dir) return fail("Failed to write temp HTML: {}", dir.error());
    const fs::path file = *dir / "corvane_print_dialog.html";
    auto written = write_file_atomic(file, content, 0600);
    if (!written) return fail("Failed to write temp HTML: {}", written.error());

    const std::string label(kPrintWindowLabel);
    if (shell.window(label)) {
        (void)shell.destroy_window(label);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    shell::WindowSpec spec;
    spec.label = label;
    spec.title = "Print Preview";
    spec.width = 800;
    spec.height = 1100;
    spec.page = desktop_places::file_url(file);
    auto created = shell.create_window(spec);
    if (!created) return fail("Failed to create print window: {}", created.error());

    try {
        // The page needs a moment to lay out before it is printed; what becomes of the focus
        // and print requests is not reported to anyone.
        std::thread([&shell, label, print_delay] {
            std::this_thread::sleep_for(print_delay);
            (void)shell.focus_window(label);
            // Deferred so the script's evaluation answers at once instead of when the print
            // panel closes.
            (void)shell.eval_script(label, "setTimeout(function () { window.print(); }, 0);");
        }).detach();
    } catch (const std::system_error& e) {
        diag("print", "could not start the print thread: {}", e.what());
    }
    return ok();
}

std::vector<fs::path> default_browsers() {
    return {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome",
            "/usr/bin/google-chrome-stable", "/usr/bin/microsoft-edge"};
}

std::optional<fs::path> locate_browser() {
    if (const char* chosen = std::getenv("CORVANE_BROWSER_BIN"); chosen && *chosen) return fs::path(chosen);
    std::error_code ec;
    for (const auto& candidate : default_browsers())
        if (fs::exists(candidate, ec)) return candidate;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((fs::path(dir) / "chromium").c_str(), X_OK) == 0) return fs::path(dir) / "chromium";
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool browser_sandbox_off() { return ::geteuid() == 0; }

std::vector<std::string> browser_arguments(const fs::path& profile_dir, const std::string& output_path,
                                           const std::string& source_url, bool running_as_root) {
    std::vector<std::string> args = {"--headless", "--disable-gpu"};
    if (running_as_root) args.push_back("--no-sandbox");
    args.insert(args.end(), {"--disable-extensions", "--virtual-time-budget=10000",
                             "--user-data-dir=" + profile_dir.string(), "--print-to-pdf=" + output_path,
                             "--no-pdf-header-footer", source_url});
    return args;
}

Result<void> export_pdf_blocking(std::string_view content, const std::string& output_path, const ExportOptions& options) {
    // Source, profile and log of this export only: two exports at once never share a file.
    RemovedFolder dir(TRY(make_export_dir()));
    const fs::path source = dir.path() / "corvane_pdf_source.html";
    auto written = write_file_atomic(source, content, 0600);
    if (!written) return fail("Failed to write temp HTML: {}", written.error());

    std::optional<fs::path> browser;
    for (const auto& candidate : options.browsers) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            browser = candidate;
            break;
        }
    }
    if (!browser) return fail(std::string(kNoBrowser));

    const fs::path log_path = dir.path() / "chrome-stderr.log";
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (log.get() < 0) return fail("Failed to create Chrome log: {}", std::strerror(errno));

    ProcessOptions process;
    process.argv.push_back(browser->string());
    for (auto& arg : browser_arguments(dir.path(), output_path, desktop_places::file_url(source), browser_sandbox_off()))
        process.argv.push_back(std::move(arg));
    auto spawned = ChildProcess::spawn(process, false, true, true);
    if (!spawned) return fail("Failed to run Chrome: {}", spawned.error());
    ChildProcess child = std::move(*spawned);
    OutputPump pump(child, log.get());

    const auto deadline = Clock::now() + options.deadline;
    std::optional<uintmax_t> previous_size;
    bool stable = false;  // the size was non-zero and unchanged at the last look too
    Clock::time_point stable_since;
    for (;;) {
        pump.drain();
        if (auto status = child.try_wait()) {
            pump.drain();
            if (*status == 0 || non_empty_file(output_path)) return ok();
            auto text = read_file_bytes(log_path);
            return fail("Chrome PDF failed: {}", trimmed(text ? *text : std::string()));
        }
        // Some browsers finish the file and then linger; a complete file stops growing.
        const auto now = Clock::now();
        if (auto size = size_of(output_path)) {
            if (*size != 0 && previous_size == size) {
                if (!stable) {
                    stable = true;
                    stable_since = now;
                }
                if (now - stable_since >= options.settle) {
                    end_child(child);
                    return ok();
                }
            } else {
                previous_size = size;
                stable = false;
            }
        }
        if (now >= deadline) {
            end_child(child);
            if (non_empty_file(output_path)) return ok();
            return fail(std::string(kTimedOut));
        }
        std::this_thread::sleep_for(options.poll);
    }
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.sync("print_html", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto content = TRY(args.get<std::string>("content"));
        TRY(print_html(content));
        return nullptr;
    });
    table.sync("print_dialog", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto content = TRY(args.get<std::string>("content"));
        if (!ctx.app.shell) return fail("Failed to create print window: no window shell");
        TRY(print_dialog(*ctx.app.shell, content));
        return nullptr;
    });
    table.blocking("export_pdf", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto content = TRY(args.get<std::string>("content"));
        auto output_path = TRY(args.get<std::string>("outputPath"));
        TRY(export_pdf_blocking(content, output_path));
        return nullptr;
    });
}

}  // namespace corvane::print_export
