#pragma once
// Bookmarks in and out of other browsers: the list exported as a Netscape bookmark file (one
// flat list, folders left out), and the bookmarks of the Chromium-family browsers installed for
// the person added to it, each address once.
#include "core/json.h"
#include "core/result.h"
#include "features/browser/browser_data.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::browser {

// "&", "<", ">" and the double quote, in that order; everything else unchanged.
std::string html_escape(std::string_view text);

// The whole exported file: the five header lines, one "    <DT><A …>" line per bookmark, the
// footer.
std::string bookmarks_html(const std::vector<Bookmark>& bookmarks);

// Writes the stored list to `path`, replacing a file there; fails with the system's text.
Result<void> export_bookmarks(const std::filesystem::path& path);

struct ImportedBookmark {
    std::string name;
    std::string url;
    std::optional<std::string> folder;  // the folder that directly holds it
};

// Appends the addresses under one node of a Chromium "Bookmarks" file, each with the name of
// the innermost folder above it.
void walk_chrome(const json& node, const std::optional<std::string>& folder, std::vector<ImportedBookmark>& out);

// The profile files tried, in order, under the configuration folder ($XDG_CONFIG_HOME, else
// <home>/.config).
std::vector<std::filesystem::path> chrome_bookmark_files(const std::filesystem::path& config_dir);

// Adds the items whose address is not bookmarked yet, in order, each address once; stores only
// when one was added. Answers how many were added.
std::uint64_t add_imported(const std::vector<ImportedBookmark>& items);

// Reads every profile file (missing or malformed ones skipped) and adds what is new. Fails with
// "unknown path" without a home folder (HOME, else the account's record).
Result<std::uint64_t> import_chrome_bookmarks();

}  // namespace corvane::browser
