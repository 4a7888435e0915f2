#pragma once
// Paper and PDF from an HTML document the front-end prepared: a print-preview window that
// opens the print panel, an export to a PDF file through a headless Chromium-family browser,
// and a hand-over to the desktop's default application for HTML files.
#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {
class Shell;
}
namespace corvane::commands {
class CommandTable;
}

namespace corvane::print_export {

inline constexpr std::string_view kPrintWindowLabel = "print-window";

// Writes the document to "corvane_print.html" in this process's private scratch folder and
// hands that file to xdg-open without waiting for it.
Result<void> print_html(std::string_view content);

// Writes the document to "corvane_print_dialog.html" in the private scratch folder, replaces
// any print-preview window with a new one showing that file, and `print_delay` later focuses
// it and asks its page to print (which opens the print panel). Does not wait for the print.
Result<void> print_dialog(shell::Shell& shell, std::string_view content,
                          std::chrono::milliseconds print_delay = std::chrono::seconds(2));

// The browsers tried, in order; only these paths, never a search of PATH.
std::vector<std::filesystem::path> default_browsers();

// The browser the agent browser runs: CORVANE_BROWSER_BIN when set, else the first of
// default_browsers() that exists, else "chromium" found on PATH.
std::optional<std::filesystem::path> locate_browser();

// Chromium refuses to start with its sandbox as root; everywhere else the sandbox stays on.
bool browser_sandbox_off();

struct ExportOptions {
    std::vector<std::filesystem::path> browsers = default_browsers();
    std::chrono::milliseconds deadline{30'000};    // from the browser's start
    std::chrono::milliseconds settle{1'200};       // unchanged non-zero size that counts as done
    std::chrono::milliseconds poll{50};
};

// The browser's arguments after its path. The sandbox stays on unless we run as root, where
// Chromium refuses to start with it.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile_dir, const std::string& output_path,
                                           const std::string& source_url, bool running_as_root);

// Renders the document to `output_path`. Each export works in a private folder of its own
// (the HTML source, the browser profile and its standard-error log), removed when it ends.
Result<void> export_pdf_blocking(std::string_view content, const std::string& output_path,
                                 const ExportOptions& options = {});

// print_html and print_dialog on the command thread, export_pdf on the blocking pool.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::print_export
