/*
 * Assembles program search paths and uses them to find tools. One function rewrites this process's
 * PATH; the other builds a longer string and leaves the environment alone. Lookups hand that
 * longer string to a child process as its PATH, and a Python interpreter counts as found only
 * after a child has really imported the modules. The longer string ends with the current PATH, so
 * folders added by the start-up extension reach later lookups too.
 */
#include "features/dispatch/tools_probe.h"

#include "core/process.h"
#include "core/text.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvane::dispatch {

namespace fs = std::filesystem;

namespace {

// Empty pieces are dropped: "/a::/b:" gives "/a" and "/b". In a PATH an empty entry means the
// working folder, so a rebuilt PATH no longer carries that meaning.
std::vector<std::string> split_path(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The test is <= because a trailing colon leaves start equal to the size; substr accepts that
    // position and yields an empty piece, and the missing colon then ends the loop.
    while (start <= text.size()) {
        size_t colon = text.find(':', start);
        std::string_view piece = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (!piece.empty()) parts.emplace_back(piece);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ':';
        out += parts[i];
    }
    return out;
}

// Entries only ever go to the end, so folders already listed keep their precedence over new ones.
void append_missing(std::vector<std::string>& list, const std::string& entry) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

bool is_dir(const char* path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// An unset PATH and one that is not valid UTF-8 both come back as an empty string, which
// split_path turns into an empty list.
std::string path_env() {
    const char* value = std::getenv("PATH");
    if (!value || !is_valid_utf8(value)) return {};
    return value;
}

}  // namespace

void augment_path() {
    std::vector<std::string> list = split_path(path_env());
    const char* shell = std::getenv("SHELL");
    std::error_code ec;
    if (shell && *shell && fs::exists(shell, ec)) {
        ProcessOptions options;
        // The i and l flags make the shell read its interactive and login start-up files, so PATH
        // additions made there show up in the output.
        options.argv = {shell, "-ilc", "echo $PATH"};
        options.stdin_data = std::string();
        // A start-up file that never finishes would hold start-up forever.
        options.timeout = probe_timeout;
        options.max_output = 1 << 20;
        auto run = run_process(options);
        // The exit status plays no part here: what the shell printed is used even if it ended with
        // an error.
        if (run && !run->timed_out && is_valid_utf8(run->out)) {
            for (auto& piece : split_path(trim_blanks(run->out))) append_missing(list, piece);
        }
    }
    if (is_dir("/opt/homebrew/bin")) append_missing(list, "/opt/homebrew/bin");
    if (is_dir("/usr/local/bin")) append_missing(list, "/usr/local/bin");
    std::string joined = join(list);
    // The shell's output can hold a NUL, which is valid UTF-8, and setenv would cut the value
    // there; in that case PATH stays unchanged.
    if (joined.find('\0') == std::string::npos) ::setenv("PATH", joined.c_str(), 1);
}

std::string augmented_path_for_lookup() {
    std::vector<std::string> parts = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"};
    std::error_code ec;
    // With the error_code forms a missing or unreadable folder ends the loop instead of throwing,
    // and the entries gathered so far are kept.
    for (auto it = fs::directory_iterator("/etc/paths.d", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::ifstream file(it->path(), std::ios::binary);
        if (!file) continue;
        std::ostringstream text;
        text << file.rdbuf();
        if (file.bad()) continue;
        std::string content = text.str();
        if (!is_valid_utf8(content)) continue;
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            auto trimmed = trim_blanks(line);
            if (trimmed.empty() || trimmed.front() == '#') continue;
            parts.emplace_back(trimmed);
        }
    }
    std::optional<fs::path> home;
    if (const char* h = std::getenv("HOME")) {
        // HOME wins when it is set; the account database is asked only when the variable does not
        // exist.
        home = fs::path(h);
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = fs::path(pw->pw_dir);
    }
    if (home) {
        parts.push_back((*home / ".local/bin").string());
        // Each version names a folder of its own, such as ~/Library/Python/3.12/bin, so a newer
        // Python has to be added to this list.
        for (const char* version : {"3.9", "3.10", "3.11", "3.12", "3.13"})
            parts.push_back((*home / "Library/Python" / version / "bin").string());
    }
    // PATH goes last, so a tool in one of the folders above is found before one of the same name
    // in PATH.
    parts.push_back(path_env());
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ':';
        out += parts[i];
    }
    return out;
}

std::optional<std::string> which(std::string_view program) {
    std::string lookup = augmented_path_for_lookup();
    ProcessOptions options;
    options.argv = {"which", std::string(program)};
    options.env.emplace_back("PATH", lookup);
    options.stdin_data = std::string();
    options.timeout = probe_timeout;
    auto run = run_process(options);
    // When the child cannot be run at all, the search ends here and the desktop app fallbacks are
    // not tried.
    if (!run) return std::nullopt;
    if (run->success()) {
        std::string out = to_utf8_lossy(run->out);
        // Only the first line counts; without a newline, find gives npos and substr keeps the
        // whole text.
        std::string first = out.substr(0, out.find('\n'));
        if (!first.empty() && first.back() == '\r') first.pop_back();
        auto trimmed = trim_blanks(first);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    auto fallback = [&](const char* path) -> std::optional<std::string> {
        std::error_code ec;
        // symlink_status looks at the item itself, so a link counts as present even when its
        // target is gone.
        if (fs::exists(fs::symlink_status(path, ec))) return std::string(path);
        return std::nullopt;
    };
    if (program == "quarto") return fallback("/Applications/quarto/bin/quarto");
    if (program == "soffice") return fallback("/Applications/LibreOffice.app/Contents/MacOS/soffice");
    return std::nullopt;
}

namespace {

bool imports(const std::string& python, std::string_view modules) {
    ProcessOptions options;
    // The list is pasted into one statement, as in "import sherpa_onnx, numpy", so a single module
    // that cannot be imported fails the whole check. It must therefore read as valid Python after
    // the word import.
    options.argv = {python, "-c", "import " + std::string(modules)};
    options.env.emplace_back("PATH", augmented_path_for_lookup());
    options.stdin_data = std::string();
    options.timeout = probe_timeout;
    auto run = run_process(options);
    return run && run->success();
}

}  // namespace

std::optional<std::string> py_module_python(std::string_view env, std::string_view modules) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) home = std::getenv("USERPROFILE");
    if (home && *home) {
        fs::path managed = fs::path(home) / ".corvane" / "venvs" / std::string(env) / "bin" / "python";
        std::error_code ec;
        // is_regular_file follows links, so an environment whose python is a link to an
        // interpreter is accepted. If its import fails, the search goes on to python3.
        if (fs::is_regular_file(managed, ec) && imports(managed.string(), modules)) return managed.string();
    }
    if (auto python = which("python3"); python && imports(*python, modules)) return python;
    return std::nullopt;
}

}  // namespace corvane::dispatch
