#pragma once
// Pieces of the slide-deck conversion that tests reach directly; not part of the module's
// public surface.
#include "core/result.h"
#include "features/dep_guard/dep_guard.h"
#include "platform/app_handle.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::slides::detail {

// Owns a cache lock file; the file goes when the lock does.
class CacheLock {
public:
    explicit CacheLock(std::filesystem::path path) : path_(std::move(path)) {}
    CacheLock(CacheLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    CacheLock& operator=(CacheLock&&) = delete;
    CacheLock(const CacheLock&) = delete;
    ~CacheLock();

private:
    std::filesystem::path path_;
};

// Creates the lock file exclusively with "pid={pid}\n" in it, trying `attempts` times with
// `pause` between tries. A lock file last changed more than 600 whole seconds ago was left by
// a conversion that died; it is removed and the next try follows at once.
std::optional<CacheLock> take_cache_lock(const std::filesystem::path& lock_path, int attempts = 40,
                                         std::chrono::milliseconds pause = std::chrono::milliseconds(250));

// Returns once the file's size is non-zero and unchanged between two reads `pause` apart, or
// after `checks` reads.
void wait_for_size_stable(const std::filesystem::path& path, int checks,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(250));

// soffice's arguments after its path: a profile of this run, headless PDF export with the
// standard fonts embedded, written into `out_dir`.
std::vector<std::string> soffice_arguments(const std::filesystem::path& profile_dir, const std::filesystem::path& out_dir,
                                           const std::filesystem::path& input);

// The report of a missing LibreOffice that the front-end turns into an install hint.
dep_guard::DependencyMissing missing_libreoffice();

}  // namespace corvane::slides::detail
