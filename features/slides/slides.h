#pragma once
// Slide decks (".pptx", ".ppt", and anything else LibreOffice Impress opens) as PDF: converted
// once per content by LibreOffice's soffice in headless mode and kept in a cache keyed by the
// deck's BLAKE3 digest, beside the deck when its folder is writable, else per user. A
// conversion reports its stages as "pptx-progress" events and can be cancelled by the deck's
// path.
#include "core/result.h"
#include "platform/app_handle.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::slides {

struct PptxConvertResult {
    std::string pdf_path;
    bool cached = false;  // the PDF was already there, or another conversion made it meanwhile
};

// The first 16 hex digits of the BLAKE3 digest of the file, read in 65,536-byte chunks.
// Errors: "open {}: {}", "read {}: {}".
Result<std::string> deck_key(const std::string& path);

// The deck's folder + ".corvane-pptx-cache" when it can be created and written in; nothing
// otherwise.
std::optional<std::filesystem::path> cache_root_local(const std::string& input_path);
// "<user cache>/Corvane/pptx-pdf", or this process's private scratch folder + "corvane-pptx-pdf"
// without a home folder. Not created.
std::filesystem::path cache_root_central();
// "<user cache>/Corvane/lo-profiles" (created), else this process's private scratch folder.
std::filesystem::path libreoffice_profile_root();

// "soffice" on PATH, else the first existing of the usual install places.
std::optional<std::string> find_soffice();

// Cancellation by input path (the exact string the command received).
std::shared_ptr<std::atomic<bool>> register_cancel(const std::string& input_path);
void unregister_cancel(const std::string& input_path);
bool cancel_convert(const std::string& input_path);  // true when a registered flag was set

struct ConvertOptions {
    std::function<std::optional<std::string>()> locate_soffice = find_soffice;
    std::chrono::milliseconds soffice_timeout{300'000};
    std::chrono::milliseconds poll{200};
};

// The whole pipeline; progress and a missing LibreOffice are reported through `app`'s shell
// when it has one.
Result<PptxConvertResult> soffice_pptx_to_pdf_sync(const std::string& input_path, const AppHandle& app,
                                                   const ConvertOptions& options = {});

// soffice_pptx_to_pdf on the blocking pool; pptx_cancel_convert and soffice_available on the
// command thread.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::slides
