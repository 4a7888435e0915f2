#include "features/stt/sidecars.h"

#include "core/text.h"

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

}  // namespace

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
