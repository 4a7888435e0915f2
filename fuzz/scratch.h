#pragma once
// A folder of a target's own for the files it writes, removed when the program ends.
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::fuzz {

// Memory-backed where there is one: every write syncs, and a synced write to disk would slow the
// fuzzer down a hundredfold. Each call makes a new folder; call it once per target and keep it.
inline std::filesystem::path scratch_folder(const std::string& tag) {
    namespace fs = std::filesystem;
    static std::vector<fs::path> made;
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path folder = base / ("corvane-fuzz-" + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    if (made.empty())
        std::atexit([] {
            for (const auto& path : made) {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        });
    made.push_back(folder);
    return folder;
}

// Empties `folder` for the next input (made when missing).
inline void renew_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder);
}

// Sets an environment variable while it lives and then puts back what was there, since the
// replay runner runs every target in one process.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The number of regular files below `root` when everything there, links included, is a folder or
// a regular file; none when anything else is (`skip`, if given, is passed over and not entered).
inline std::optional<std::uint64_t> plain_tree_files(const std::filesystem::path& root,
                                                     const std::filesystem::path& skip = {}) {
    namespace fs = std::filesystem;
    std::uint64_t files = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!skip.empty() && it->path() == skip) continue;
        auto type = it->symlink_status().type();
        if (type == fs::file_type::regular) ++files;
        else if (type != fs::file_type::directory) return std::nullopt;
    }
    return files;
}

}  // namespace corvane::fuzz
