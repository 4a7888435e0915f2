/*
 * Has a separate program crop a photograph and moves the result over the original. The run goes
 * through three stages: start the helper, judge its printed line, then rename or delete the
 * temporary file. Callers that pass no helper have it looked up anew on each call, because the
 * default argument is evaluated every time.
 */
#include "features/doc_crop/doc_crop.h"

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/commands/command_table.h"

#include <unistd.h>

#include <system_error>

namespace corvane::doc_crop {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "";
    auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::optional<fs::path> find_helper() {
    std::error_code ec;
    // The link names the running executable whatever the working folder or the command line says.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    fs::path helper = exe.parent_path() / "corvane-doc-crop";
    if (::access(helper.c_str(), X_OK) != 0) return std::nullopt;
    return helper;
}

std::optional<std::string> crop_document(const fs::path& path, const std::optional<fs::path>& helper) {
    if (!helper) {
        diag("doc-crop", "corvane-doc-crop not found; {} left as it is", path.string());
        return std::nullopt;
    }
    // The output sits beside the photograph, as in "/a/scan.jpg.crop.tmp.jpg", so the rename below
    // stays within one folder and swaps the file in one step.
    const fs::path output = path.string() + ".crop.tmp.jpg";
    ProcessOptions options;
    options.argv = {helper->string(), path.string(), output.string()};
    options.timeout = kHelperTimeout;
    options.max_output = 64 * 1024;
    auto ran = run_process(options);
    if (!ran) {
        diag("doc-crop", "{}", ran.error());
        return std::nullopt;
    }
    // Trimming lets "cropped\n" match the word tested below; any further text in the output makes
    // the comparison fail.
    std::string line = trimmed(to_utf8_lossy(ran->out));
    if (ran->timed_out) diag("doc-crop", "timed out after {} s", kHelperTimeout.count());
    else if (line.empty()) diag("doc-crop", "ended without a word ({})", exit_status_text(*ran));
    else diag("doc-crop", "{}", line);

    std::error_code ec;
    // The photograph is replaced only by a finished JPEG; a fallback copy or whatever a failed
    // run left there is only in the way.
    if (line == "cropped" && !ran->timed_out && fs::is_regular_file(fs::symlink_status(output, ec))) {
        fs::rename(output, path, ec);
        if (ec) diag("doc-crop", "could not replace {}: {}", path.string(), ec.message());
    }
    // After a successful rename nothing is left under this name and the test is false; after a
    // failed one the leftover is removed here.
    if (fs::is_regular_file(fs::symlink_status(output, ec))) fs::remove(output, ec);
    return line;
}

void register_commands(commands::CommandTable& table) {
    table.sync("crop_document", [](const commands::Args& args, const commands::CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        auto line = crop_document(path);
        // Null means the helper was missing or did not start; a helper that ran but printed
        // nothing gives an empty string.
        return line ? ordered_json(*line) : ordered_json(nullptr);
    });
}

}  // namespace corvane::doc_crop
