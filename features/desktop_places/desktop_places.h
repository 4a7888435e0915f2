#pragma once
// Where this desktop keeps a user's caches, and how a local file is named as a URL for the
// programs (browsers, office suites) that want one.
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::desktop_places {

// $XDG_CACHE_HOME when it is set to an absolute path, else "<home>/.cache"; nothing without a
// home folder. Not created.
std::optional<std::filesystem::path> user_cache_dir();

// "file://" followed by the absolute path with every byte outside the URL's unreserved set and
// "/" percent-encoded, so spaces, "%", "#" and "?" in folder names keep their meaning.
std::string file_url(const std::filesystem::path& absolute_path);

}  // namespace corvane::desktop_places
