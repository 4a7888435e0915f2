#include "features/tools_probe/tools_probe.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/text_lines.h"

#include <cstdlib>

namespace corvane::tools_probe {

namespace fs = std::filesystem;

namespace {

// A paths.d file lists a few folders; anything far larger is not one.
constexpr std::size_t max_paths_file_bytes = std::size_t{1} << 20;

std::string path_env() {
    const char* value = std::getenv("PATH");
    if (!value || !is_valid_utf8(value)) return {};
    return value;
}

std::string path_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace

std::vector<std::string> paths_d_entries(const fs::path& dir) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto bytes = read_file_bytes(it->path());
        // Read as text: a file that is not UTF-8 cannot be, and is skipped like an unreadable one.
        if (!bytes || bytes->size() > max_paths_file_bytes || !is_valid_utf8(*bytes)) continue;
        for (auto line : text_lines(*bytes)) {
            auto trimmed = trim_white_space(line);
            if (trimmed.empty() || trimmed.front() == '#') continue;
            entries.emplace_back(trimmed);
        }
    }
    return entries;
}

std::string augmented_path(const SearchPlaces& places) {
    std::vector<std::string> parts = places.fixed_folders;
    for (auto& entry : paths_d_entries(places.paths_d)) parts.push_back(std::move(entry));
    if (auto home = account_home_dir()) {
        parts.push_back(path_text(*home / ".local/bin"));
        for (const char* version : {"3.9", "3.10", "3.11", "3.12", "3.13"})
            parts.push_back(path_text(*home / "Library/Python" / version / "bin"));
    }
    parts.push_back(path_env());
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ':';
        joined += parts[i];
    }
    return joined;
}

std::string augmented_path_inner() { return augmented_path(SearchPlaces{}); }

std::optional<std::string> which(std::string_view program, const SearchPlaces& places) {
    ProcessOptions options;
    options.argv = {"which", std::string(program)};
    options.env.emplace_back("PATH", augmented_path(places));
    options.stdin_data = std::string();
    options.timeout = which_timeout;
    options.max_output = 1 << 20;
    auto run = run_process(options);
    if (!run) return std::nullopt;
    if (run->success()) {
        std::string out = to_utf8_lossy(run->out);
        auto first = trim_white_space(text_lines(out).front());
        if (!first.empty()) return std::string(first);
    }
    for (const auto& fallback : places.fallbacks) {
        if (fallback.name != program) continue;
        std::error_code ec;
        // Any kind of entry counts, a dangling link included: the suite may be mid-update.
        if (fs::exists(fs::symlink_status(fallback.path, ec))) return path_text(fallback.path);
    }
    return std::nullopt;
}

std::optional<std::string> which(std::string_view program) { return which(program, SearchPlaces{}); }

std::optional<fs::path> venv_dir(std::string_view name) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "venvs" / std::string(name);
}

std::optional<fs::path> venv_python(std::string_view name) {
    auto dir = venv_dir(name);
    if (!dir) return std::nullopt;
    fs::path python = *dir / "bin" / "python";
    std::error_code ec;
    if (!fs::is_regular_file(python, ec)) return std::nullopt;
    return python;
}

bool imports(const std::string& python, std::string_view modules, const std::string& search_path) {
    ProcessOptions options;
    options.argv = {python, "-c", "import " + std::string(modules)};
    options.env.emplace_back("PATH", search_path);
    options.timeout = import_timeout;
    // What it prints is not looked at.
    options.max_output = 1 << 16;
    auto run = run_process(options);
    return run && run->success();
}

std::optional<std::string> py_module_python(std::string_view env, std::string_view modules,
                                            const SearchPlaces& places) {
    std::string search_path = augmented_path(places);
    if (auto managed = venv_python(env); managed && imports(managed->string(), modules, search_path))
        return path_text(*managed);
    if (auto python = which("python3", places); python && imports(*python, modules, search_path)) return python;
    return std::nullopt;
}

std::optional<std::string> py_module_python(std::string_view env, std::string_view modules) {
    return py_module_python(env, modules, SearchPlaces{});
}

}  // namespace corvane::tools_probe
