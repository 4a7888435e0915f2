#include "features/browser/browser_data.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

// Larger than any file the panel writes (1,000 history entries, a few thousand bookmarks); a
// bigger file is not ours to load whole.
constexpr std::size_t max_file_bytes = std::size_t{64} << 20;

template <class T>
struct Loaded {
    T value{};
    bool bad = false;  // there, but not readable as a whole
};

template <class T>
Result<std::vector<T>> parse_list(std::string_view text) {
    return read_document(text, JsonLimits{max_file_bytes, 64}, [](const JsonDocument& document) -> Result<std::vector<T>> {
        const json& root = document.root();
        if (!root.is_array()) return type_error(root, "a sequence");
        std::vector<T> out;
        out.reserve(root.size());
        for (const auto& item : root) out.push_back(TRY(read_record<T>(item, ReadContext{&document})));
        return out;
    });
}

template <class T>
Result<T> parse_value(std::string_view text) {
    if constexpr (std::is_same_v<T, Settings>)
        return parse_record<Settings>(text, JsonLimits{max_file_bytes, 64});
    else
        return parse_list<typename T::value_type>(text);
}

template <class T>
Loaded<T> read_data(const fs::path& path) {
    Loaded<T> out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        out.bad = errno != ENOENT && errno != ENOTDIR;
        return out;
    }
    std::string text;
    if (read_to_end(fd.get(), text, max_file_bytes)) {
        out.bad = true;
        return out;
    }
    auto parsed = parse_value<T>(text);
    if (!parsed) {
        out.bad = true;
        return out;
    }
    out.value = std::move(*parsed);
    return out;
}

// "<name>.bad-<seconds>", with "-<n>" added when a file of that name is already there.
bool set_aside(const fs::path& path) {
    std::string base = path.string() + ".bad-" + std::to_string(now_seconds());
    std::string target = base;
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
    return ::rename(path.c_str(), target.c_str()) == 0;
}

template <class T>
std::string pretty(const T& value) {
    ordered_json out;
    if constexpr (std::is_same_v<T, Settings>) {
        out = write_record(value);
    } else {
        out = ordered_json::array();
        for (const auto& item : value) out.push_back(write_record(item));
    }
    return out.dump(2, ' ', false, json::error_handler_t::replace);
}

template <class T>
struct DataFile {
    std::string_view name;
    std::mutex mutex;

    std::optional<fs::path> path() const {
        auto dir = data_dir();
        if (!dir) return std::nullopt;
        return *dir / name;
    }

    T load() {
        auto file = path();
        if (!file) return T{};
        std::lock_guard lock(mutex);
        return read_data<T>(*file).value;
    }

    // Under the mutex: a bad file goes aside first, and when it cannot, nothing is written.
    static void write_over(const fs::path& file, bool bad, const T& value) {
        if (bad && !set_aside(file)) return;
        (void)write_file_atomic(file, pretty(value));
    }

    void store(const T& value) {
        auto file = path();
        if (!file) return;
        std::lock_guard lock(mutex);
        std::error_code ec;
        bool bad = fs::exists(fs::symlink_status(*file, ec)) && read_data<T>(*file).bad;
        write_over(*file, bad, value);
    }

    void update(const std::function<bool(T&)>& change) {
        auto file = path();
        if (!file) return;
        std::lock_guard lock(mutex);
        auto loaded = read_data<T>(*file);
        if (!change(loaded.value)) return;
        write_over(*file, loaded.bad, loaded.value);
    }
};

DataFile<std::vector<Bookmark>>& bookmarks_data() {
    static DataFile<std::vector<Bookmark>> file{bookmarks_file_name, {}};
    return file;
}
DataFile<std::vector<HistoryEntry>>& history_data() {
    static DataFile<std::vector<HistoryEntry>> file{history_file_name, {}};
    return file;
}
DataFile<Settings>& settings_data() {
    static DataFile<Settings> file{settings_file_name, {}};
    return file;
}

// Length of the White_Space character that starts (or, with `at_end`, ends) `text`; 0 if none.
std::size_t space_length(std::string_view text, bool at_end) {
    static constexpr std::string_view spaces[] = {
        " ",  "\t", "\n", "\v", "\f", "\r",
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
    };
    for (auto space : spaces)
        if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (auto n = space_length(text, false)) text.remove_prefix(n);
    while (auto n = space_length(text, true)) text.remove_suffix(n);
    return text;
}

std::uint64_t now_seconds() {
    std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::optional<fs::path> data_dir() {
    auto base = app_data_dir();
    if (!base) return std::nullopt;
    fs::path dir = *base / "browser-data";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::vector<Bookmark> load_bookmarks() { return bookmarks_data().load(); }
std::vector<HistoryEntry> load_history() { return history_data().load(); }
Settings load_settings() { return settings_data().load(); }

void store_bookmarks(const std::vector<Bookmark>& bookmarks) { bookmarks_data().store(bookmarks); }
void store_history(const std::vector<HistoryEntry>& history) { history_data().store(history); }
void store_settings(const Settings& settings) { settings_data().store(settings); }

void update_bookmarks(const std::function<bool(std::vector<Bookmark>&)>& change) { bookmarks_data().update(change); }
void update_history(const std::function<bool(std::vector<HistoryEntry>&)>& change) { history_data().update(change); }
void update_settings(const std::function<bool(Settings&)>& change) { settings_data().update(change); }

std::string bookmarks_text(const std::vector<Bookmark>& bookmarks) { return pretty(bookmarks); }

void record_history(const std::string& url, const std::string& title) {
    if (url.empty() || url == "about:blank") return;
    update_history([&](std::vector<HistoryEntry>& history) {
        std::uint64_t now = now_seconds();
        if (!history.empty() && history.back().url == url) {
            if (!title.empty()) history.back().title = title;
            history.back().visited = now;
        } else {
            history.push_back({url, title.empty() ? url : title, now});
        }
        if (history.size() > history_limit)
            history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - history_limit));
        return true;
    });
}

void retitle_history(const std::string& url, const std::string& title) {
    if (url.empty() || title.empty()) return;
    update_history([&](std::vector<HistoryEntry>& history) {
        if (history.empty() || history.back().url != url || history.back().title == title) return false;
        history.back().title = title;
        return true;
    });
}

std::vector<HistoryEntry> history_newest_first(std::uint64_t limit) {
    auto history = load_history();
    std::vector<HistoryEntry> out(history.rbegin(), history.rend());
    if (limit != 0 && limit < out.size()) out.resize(static_cast<std::size_t>(limit));
    return out;
}

void bookmark_add(const std::string& url, const std::string& title) {
    if (url.empty()) return;
    update_bookmarks([&](std::vector<Bookmark>& bookmarks) {
        for (const auto& bookmark : bookmarks)
            if (bookmark.url == url) return false;
        bookmarks.push_back({url, title.empty() ? url : title, now_seconds(), std::nullopt});
        return true;
    });
}

void bookmark_remove(const std::string& url) {
    update_bookmarks([&](std::vector<Bookmark>& bookmarks) {
        return std::erase_if(bookmarks, [&](const Bookmark& bookmark) { return bookmark.url == url; }) > 0;
    });
}

void bookmark_set_folder(const std::string& url, const std::optional<std::string>& folder) {
    std::optional<std::string> name;
    if (folder) {
        auto trimmed = trim_white_space(*folder);
        if (!trimmed.empty()) name = std::string(trimmed);
    }
    update_bookmarks([&](std::vector<Bookmark>& bookmarks) {
        for (auto& bookmark : bookmarks)
            if (bookmark.url == url) {
                bookmark.folder = name;
                return true;
            }
        return false;
    });
}

std::string home_page() {
    auto settings = load_settings();
    if (settings.home && !settings.home->empty()) return *settings.home;
    return std::string(default_home_page);
}

void set_home_page(const std::string& url) {
    update_settings([&](Settings& settings) {
        settings.home = url;
        return true;
    });
}

}  // namespace corvane::browser
