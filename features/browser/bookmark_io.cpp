#include "features/browser/bookmark_io.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

constexpr std::string_view header =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
    "<TITLE>Bookmarks</TITLE>\n"
    "<H1>Bookmarks</H1>\n"
    "<DL><p>\n";
constexpr std::string_view footer = "</DL><p>\n";

// A profile's bookmark file is small; anything far larger is not one.
constexpr std::size_t max_profile_file_bytes = std::size_t{64} << 20;

std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir && *account->pw_dir)
        return fs::path(account->pw_dir);
    return std::nullopt;
}

std::optional<json> read_profile_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    if (read_to_end(fd.get(), text, max_profile_file_bytes)) return std::nullopt;
    auto parsed = parse_strict(text, JsonLimits{max_profile_file_bytes, 512});
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string bookmarks_html(const std::vector<Bookmark>& bookmarks) {
    std::string out(header);
    for (const auto& bookmark : bookmarks) {
        out += "    <DT><A HREF=\"";
        out += html_escape(bookmark.url);
        out += "\" ADD_DATE=\"";
        out += std::to_string(bookmark.added);
        out += "\">";
        out += html_escape(bookmark.title);
        out += "</A>\n";
    }
    out += footer;
    return out;
}

Result<void> export_bookmarks(const fs::path& path) {
    auto written = write_file_atomic(path, bookmarks_html(load_bookmarks()));
    if (!written) return fail(written.error());
    return ok();
}

void walk_chrome(const json& node, const std::optional<std::string>& folder, std::vector<ImportedBookmark>& out) {
    if (!node.is_object()) return;
    auto type = node.find("type");
    if (type == node.end() || !type->is_string()) return;
    auto name = node.find("name");
    bool has_name = name != node.end() && name->is_string();
    if (*type == "folder") {
        std::optional<std::string> inner;
        if (has_name) inner = name->get<std::string>();
        auto children = node.find("children");
        if (children == node.end() || !children->is_array()) return;
        for (const auto& child : *children) walk_chrome(child, inner, out);
    } else if (*type == "url") {
        auto url = node.find("url");
        if (url == node.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) return;
        out.push_back({has_name ? name->get<std::string>() : std::string(), url->get<std::string>(), folder});
    }
}

std::vector<fs::path> chrome_bookmark_files(const fs::path& config_dir) {
    static constexpr std::string_view profiles[] = {
        "google-chrome/Default",   "google-chrome/Profile 1", "google-chrome-beta/Default",
        "google-chrome-unstable/Default", "chromium/Default", "microsoft-edge/Default",
    };
    std::vector<fs::path> files;
    for (auto profile : profiles) files.push_back(config_dir / profile / "Bookmarks");
    return files;
}

std::uint64_t add_imported(const std::vector<ImportedBookmark>& items) {
    if (items.empty()) return 0;
    std::uint64_t added = 0;
    update_bookmarks([&](std::vector<Bookmark>& bookmarks) {
        std::set<std::string> known;
        for (const auto& bookmark : bookmarks) known.insert(bookmark.url);
        std::uint64_t now = now_seconds();
        for (const auto& item : items) {
            if (!known.insert(item.url).second) continue;
            bookmarks.push_back({item.url, item.name.empty() ? item.url : item.name, now, item.folder});
            ++added;
        }
        return added > 0;
    });
    return added;
}

Result<std::uint64_t> import_chrome_bookmarks() {
    auto home = home_folder();
    if (!home) return fail("unknown path");
    fs::path config = *home / ".config";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) config = xdg;
    std::vector<ImportedBookmark> items;
    for (const auto& file : chrome_bookmark_files(config)) {
        auto document = read_profile_file(file);
        if (!document || !document->is_object()) continue;
        auto roots = document->find("roots");
        if (roots == document->end() || !roots->is_object()) continue;
        for (const char* root : {"bookmark_bar", "other", "synced"})
            if (auto node = roots->find(root); node != roots->end()) walk_chrome(*node, std::nullopt, items);
    }
    return add_imported(items);
}

}  // namespace corvane::browser
