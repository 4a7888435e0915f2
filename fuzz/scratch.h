#pragma once
// A folder of a target's own for the files it writes, removed when the program ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace corvane::fuzz
