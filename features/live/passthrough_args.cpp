#include "features/live/passthrough.h"

#include "core/text.h"
#include "features/live/fs_guard.h"

#include <fmt/format.h>

#include <climits>

// The passthrough's argument readers and its print document, kept apart from the commands they
// feed so that the fuzz build compiles them without the rest of the desktop.
namespace corvane::live::passthrough {

namespace fs = std::filesystem;

namespace {

const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string text(const json& args, std::string_view key) {
    const json* value = member(args, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const json& args, std::string_view key) {
    const json* value = member(args, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

uint64_t integer(const json& args, std::string_view key, uint64_t fallback) {
    const json* value = member(args, key);
    if (!value) return fallback;
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
    return fallback;
}

int64_t signed_integer(const json& args, std::string_view key, int64_t fallback) {
    const json* value = member(args, key);
    if (!value) return fallback;
    if (value->is_number_unsigned()) {
        const uint64_t n = value->get<uint64_t>();
        return n > static_cast<uint64_t>(INT64_MAX) ? fallback : static_cast<int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    return fallback;
}

double number(const json& args, std::string_view key, double fallback) {
    const json* value = member(args, key);
    return value && value->is_number() ? value->get<double>() : fallback;
}

std::optional<fs::path> owning_root(const fs::path& canonical, const std::vector<std::string>& roots) {
    for (const auto& folder : roots) {
        std::error_code ec;
        const fs::path root = fs::canonical(folder, ec);
        if (ec) continue;
        if (fs_guard::within(canonical, root)) return root;
    }
    return std::nullopt;
}

namespace {

// A document printed for a device may not pull in files from outside what it was allowed to
// read: frames, objects and scripts (which could navigate to any local file) are turned off.
// Several policies all apply, so a document's own policy cannot loosen this one.
constexpr std::string_view kPrintPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"frame-src 'none'; child-src 'none'; "
    "object-src 'none'; script-src 'none'; base-uri 'self' file:\">";

}  // namespace

// The document as the browser renders it: the folder of the HTML file as its base address
// (unless it names its own), and the print policy first in its head.
std::string prepare_print_html(std::string html, const fs::path& source) {
    const std::string parent = source.has_parent_path() ? to_utf8_lossy(source.parent_path().native()) : std::string();
    const std::string base = parent.empty() ? std::string() : fmt::format("file://{}/", parent);
    if (html.find("<base ") == std::string::npos) {
        if (auto head = html.find("<head>"); head != std::string::npos)
            html.replace(head, 6, fmt::format("<head><base href=\"{}\">", base));
    }
    if (auto head = html.find("<head>"); head != std::string::npos)
        html.insert(head + 6, kPrintPolicy);
    else
        html.insert(0, kPrintPolicy);
    return html;
}

}  // namespace corvane::live::passthrough
