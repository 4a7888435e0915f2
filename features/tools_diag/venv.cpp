#include "features/tools_diag/venv.h"

#include "core/process.h"
#include "core/text.h"

namespace corvane::tools_diag {

namespace {

// Characters, not bytes: the line is shown as a tooltip and must not end inside a character.
constexpr size_t max_error_chars = 157;

// The last line of `text` that is not blank, trimmed; lines end at "\n", one "\r" before it
// dropped.
std::optional<std::string_view> last_non_blank_line(std::string_view text) {
    while (true) {
        size_t start = text.rfind('\n');
        std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto trimmed = trim_white_space(line); !trimmed.empty()) return trimmed;
        if (start == std::string_view::npos) return std::nullopt;
        text = text.substr(0, start);
    }
}

}  // namespace

std::optional<std::string> py_venv_pyver(std::string_view name) {
    if (name == "sherpa-onnx" || name == "coqui-tts") return "3.12";
    return std::nullopt;
}

std::optional<std::string> py_import_error(const std::filesystem::path& python, std::string_view modules,
                                           const SearchPlaces& places) {
    ProcessOptions options;
    options.argv = {python.string(), "-c", "import " + std::string(modules)};
    options.env.emplace_back("PATH", tools_probe::augmented_path(places));
    options.timeout = tools_probe::import_timeout;
    options.max_output = 1 << 20;
    auto run = run_process(options);
    if (!run) {
        // The system's own words, without the spawn prefix.
        std::string_view error = run.error();
        std::string prefix = "spawn " + options.argv[0] + ": ";
        if (error.starts_with(prefix)) error.remove_prefix(prefix.size());
        return "could not run python: " + std::string(error);
    }
    if (run->timed_out)
        return "import timed out after " + std::to_string(tools_probe::import_timeout.count()) + "s";
    if (run->exit_code == 0) return std::nullopt;
    std::string err = to_utf8_lossy(run->err);
    auto line = last_non_blank_line(err);
    return std::string(first_chars(line ? *line : std::string_view("import failed"), max_error_chars));
}

std::optional<std::string> py_import_error(const std::filesystem::path& python, std::string_view modules) {
    return py_import_error(python, modules, SearchPlaces{});
}

}  // namespace corvane::tools_diag
