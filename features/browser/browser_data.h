#pragma once
// The browser panel's own browsing state, shared by every workspace: bookmarks, history and the
// home page, one pretty-printed JSON file each in "browser-data" of the app's data folder.
//
// Every writer of a file (the panel's commands, the page watcher's history, a paired device)
// goes through these functions, which run each read-modify-write under one mutex per file and
// replace the file atomically. A file that is there but does not read as a whole is renamed aside
// ("<name>.bad-<unix seconds>") before the first write would replace it.
#include "core/json_record.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::browser {

struct Bookmark {
    std::string url;
    std::string title;  // the address when no title was given
    std::uint64_t added = 0;  // Unix seconds
    std::optional<std::string> folder;  // one folder name, no hierarchy
};

struct HistoryEntry {
    std::string url;
    std::string title;
    std::uint64_t visited = 0;  // Unix seconds of the newest visit
};

struct Settings {
    std::optional<std::string> home;
};

inline constexpr std::string_view bookmarks_file_name = "bookmarks.json";
inline constexpr std::string_view history_file_name = "history.json";
inline constexpr std::string_view settings_file_name = "settings.json";
inline constexpr std::size_t history_limit = 1000;
// Where the home button goes until the person picks a home page.
inline constexpr std::string_view default_home_page = "https://duckduckgo.com/";

// <app data>/browser-data, created with its parents on every call (a failure to create it is
// left to the write that follows); nothing when the app's data folder cannot be named.
std::optional<std::filesystem::path> data_dir();

// Whole-file reads: a missing or unreadable file, or one that does not read as a whole, gives
// the empty value.
std::vector<Bookmark> load_bookmarks();
std::vector<HistoryEntry> load_history();
Settings load_settings();

// Whole-file writes; a failure is dropped (the callers answer as if it had worked).
void store_bookmarks(const std::vector<Bookmark>& bookmarks);
void store_history(const std::vector<HistoryEntry>& history);
void store_settings(const Settings& settings);

// Read-modify-write of one file under its mutex: `change` edits the loaded value and answers
// whether it is to be stored.
void update_bookmarks(const std::function<bool(std::vector<Bookmark>&)>& change);
void update_history(const std::function<bool(std::vector<HistoryEntry>&)>& change);
void update_settings(const std::function<bool(Settings&)>& change);

// The pretty form of the files: two-space indentation, "[]" for an empty list.
std::string bookmarks_text(const std::vector<Bookmark>& bookmarks);

// `text` without Unicode white space (White_Space: ASCII blanks, NEL, no-break and the other
// typographic spaces, line and paragraph separators) at either end.
std::string_view trim_white_space(std::string_view text);

// Seconds since the Unix epoch, 0 before it.
std::uint64_t now_seconds();

// One visit: "" and "about:blank" record nothing; the newest entry is updated in place when it
// has the same address (an empty title keeps its old one), else a new entry is appended; the
// oldest entries go beyond 1000.
void record_history(const std::string& url, const std::string& title);
// A page's title that arrived after its address: the newest entry takes it when it has this
// address and the title is not empty; nothing else changes, and nothing is written otherwise.
void retitle_history(const std::string& url, const std::string& title);
// Newest first; `limit` 0 means all.
std::vector<HistoryEntry> history_newest_first(std::uint64_t limit);

// Adds unless `url` is empty or already bookmarked (byte for byte); the title defaults to the url.
void bookmark_add(const std::string& url, const std::string& title);
// Removes every bookmark with exactly this address; writes only when one went.
void bookmark_remove(const std::string& url);
// The first bookmark with this address gets the trimmed folder, or none when blank or null.
void bookmark_set_folder(const std::string& url, const std::optional<std::string>& folder);

// The stored home page when it is present and not empty, else the built-in one.
std::string home_page();
void set_home_page(const std::string& url);

}  // namespace corvane::browser

template <>
struct corvane::Record<corvane::browser::Bookmark> {
    using T = corvane::browser::Bookmark;
    static constexpr std::string_view name = "Bookmark";
    static constexpr auto fields = std::tuple{
        field("url", &T::url, required),
        field("title", &T::title, required),
        field("added", &T::added, required),
        field("folder", &T::folder, null_if_absent),
    };
};

template <>
struct corvane::Record<corvane::browser::HistoryEntry> {
    using T = corvane::browser::HistoryEntry;
    static constexpr std::string_view name = "HistoryEntry";
    static constexpr auto fields = std::tuple{
        field("url", &T::url, required),
        field("title", &T::title, required),
        field("visited", &T::visited, required),
    };
};

template <>
struct corvane::Record<corvane::browser::Settings> {
    using T = corvane::browser::Settings;
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields = std::tuple{
        field("home", &T::home, null_if_absent),
    };
};
