/*
 * File system and text helpers that the sidecar and frame code share. make_folder_inside calls
 * resolves_inside both before and after it creates folders. split_atomic_write_error undoes the
 * message format of write_file_atomic, so the two must change together.
 */
#include "features/sidecars/placement.h"

#include "core/fs_write.h"
#include "core/text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::sidecars::detail {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::optional<std::string> to_nfc(std::string_view utf8) {
    if (!is_valid_utf8(utf8)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // When ICU itself fails the text comes back unchanged, so "none" keeps its single meaning of
    // invalid UTF-8.
    if (U_FAILURE(status)) return std::string(utf8);
    icu::UnicodeString normalized =
        nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))),
                       status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool resolves_inside(const fs::path& dir, const fs::path& base) {
    std::error_code ec;
    // canonical needs an existing path, so a missing base answers false. An empty base stands for
    // the current folder.
    fs::path real_base = fs::canonical(base.empty() ? fs::path(".") : base, ec);
    if (ec) return false;
    fs::path real_dir = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    // Compares whole path parts, not characters: "/w/ab" is not inside "/w/a", because "ab"
    // differs from "a". A folder counts as inside itself.
    auto mismatch = std::mismatch(real_base.begin(), real_base.end(), real_dir.begin(), real_dir.end());
    return mismatch.first == real_base.end();
}

Result<void> make_folder_inside(const fs::path& dir, const fs::path& base) {
    if (!resolves_inside(dir, base)) return fail("{} leads outside {}", dir.string(), base.string());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("{}", ec.message());
    // The folder may have been swapped for a link while we created it.
    if (!resolves_inside(dir, base)) return fail("{} leads outside {}", dir.string(), base.string());
    return ok();
}

AtomicWriteFailure split_atomic_write_error(const std::string& error, const fs::path& path) {
    for (const char* step : {"rename", "create", "write", "sync"}) {
        const std::string prefix = fmt::format("{} {}: ", step, path.string());
        // The path must be the one given to write_file_atomic, or no prefix matches and the whole
        // text becomes the reason. For "/w/x.json", "sync /w/x.json: disk full" gives false and
        // "disk full".
        if (error.rfind(prefix, 0) == 0) return {std::string_view(step) == "rename", error.substr(prefix.size())};
    }
    return {false, error};
}

bool move_file(const fs::path& from, const fs::path& to) {
    // rename replaces a file already at "to". Whatever made it fail, the copy below is tried, and
    // "from" is removed only after the write succeeded.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    auto bytes = read_file_bytes(from);
    if (!bytes) return false;
    if (!write_file_atomic(to, *bytes)) return false;
    std::error_code ec;
    fs::remove(from, ec);
    return true;
}

}  // namespace corvane::sidecars::detail
