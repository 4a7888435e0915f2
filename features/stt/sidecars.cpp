#include "features/stt/sidecars.h"

#include "core/text.h"

#include <map>
#include <memory>
#include <string>

namespace corvane::meeting_minutes {

namespace {

std::string stem_of(const std::filesystem::path& path) {
    std::string stem = path.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) return "recording";
    return stem;
}

std::string stem_without_minutes(const std::filesystem::path& path) {
    std::string stem = stem_of(path);
    constexpr std::string_view suffix = ".minutes";
    if (stem.size() > suffix.size() && stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
    return stem;
}

// The key of a summary file's lock: its folder resolved (the file itself may not exist yet, or
// be replaced by a rename while the lock is held) and its name.
std::string lock_key(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    absolute = absolute.lexically_normal();
    auto folder = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
    if (ec) folder = absolute.parent_path();
    return (folder / absolute.filename()).string();
}

}  // namespace

std::unique_lock<std::mutex> lock_summary_file(const std::filesystem::path& summary) {
    static std::mutex table_mutex;
    // Entries stay for the life of the process: one small mutex per summary touched.
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::mutex* file_mutex = nullptr;
    {
        std::lock_guard table(table_mutex);
        auto& slot = locks[lock_key(summary)];
        if (!slot) slot = std::make_unique<std::mutex>();
        file_mutex = slot.get();
    }
    return std::unique_lock<std::mutex>(*file_mutex);
}

std::filesystem::path sidecar_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    return path.parent_path() / (stem_without_minutes(path) + std::string(suffix));
}

std::filesystem::path minutes_sidecar_for(const std::filesystem::path& recording) {
    return recording.parent_path() / (stem_of(recording) + ".minutes.md");
}

std::filesystem::path summary_sidecar_for(const std::filesystem::path& recording_or_minutes) {
    return sidecar_with_suffix(recording_or_minutes, ".summary.md");
}

}  // namespace corvane::meeting_minutes

namespace corvane::meeting_digest {

std::filesystem::path digest_sidecar_for(const std::filesystem::path& recording_or_minutes) {
    return meeting_minutes::sidecar_with_suffix(recording_or_minutes, ".digest.json");
}

}  // namespace corvane::meeting_digest
