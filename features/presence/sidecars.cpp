// The capture sidecars and the request files of the shared folder that the phone reads.
#include "features/presence/presence.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/phone/phone.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::presence {

namespace {

// One lock per sidecar path, so two patches of one sidecar from this desktop never overlap and
// one cannot undo the other. Entries stay: a handful of paths per session.
std::shared_ptr<std::mutex> sidecar_lock(const std::string& path) {
    static std::mutex map_mutex;
    static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>();
    std::lock_guard lock(map_mutex);
    auto& slot = (*locks)[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

std::optional<json> read_object(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::nullopt;
    auto value = parse_strict(trim_white_space(*bytes));
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

bool something_at(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// Whether the file holds exactly these bytes, read piece by piece: a from-desktop request file
// runs to hundreds of megabytes, and a second whole copy of it in memory buys nothing.
bool holds_exactly(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == text.size();
    std::string piece(1 << 20, '\0');
    size_t at = 0;
    while (same) {
        ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            same = n == 0 && at == text.size();
            break;
        }
        const size_t got = static_cast<size_t>(n);
        same = at + got <= text.size() && text.compare(at, got, piece.data(), got) == 0;
        at += got;
    }
    ::close(fd);
    return same;
}

// Rewrites the request file only when its bytes change.
Result<bool> publish_text(const fs::path& path, const std::string& text) {
    if (!something_at(path)) return false;
    if (holds_exactly(path, text)) return false;
    auto written = write_file_in_place(path, text);
    if (!written) return fail("{}", written.error());
    return true;
}

Result<bool> publish(const fs::path& path, const json& content) { return publish_text(path, phone::pretty(content)); }

struct FromDesktopEntry {
    std::string name;
    uint64_t size = 0;
    int64_t mtime_ms = 0;
    std::optional<std::string> b64;  // none: oversize or unreadable
};

int64_t mtime_millis(const struct stat& st) {
    const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return ms < 0 ? 0 : ms;
}

// The whole file into `bytes`, never through a link, when it is a regular file of at most the
// inline limit (however large it has grown since it was listed).
bool read_inline(const fs::path& path, std::string& bytes) {
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (good && static_cast<uint64_t>(st.st_size) <= kInlineLimit) bytes.reserve(static_cast<size_t>(st.st_size) + 1);
    good = good && !read_to_end(fd, bytes, kInlineLimit);
    ::close(fd);
    return good;
}

}  // namespace

Result<fs::path> sidecar_path(const fs::path& audio_path) {
    // Trailing separators name the same entry.
    std::string text = audio_path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path path(text);
    if (text.empty() || path == path.root_path()) return fail(std::string(kNoParent));
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return fail(std::string(kNoStem));
    const std::string stem = name.stem().native();
    if (stem.empty() || !is_valid_utf8(stem)) return fail(std::string(kNoStem));
    return path.parent_path() / (stem + ".corvane.json");
}

Result<void> phone_sidecar_write_sync(const fs::path& audio_path, const json& patch, std::chrono::milliseconds gap) {
    const fs::path path = TRY(sidecar_path(audio_path));
    std::optional<json> start;
    for (size_t read = 0; read < kSidecarReads; ++read) {
        if (read > 0) std::this_thread::sleep_for(gap);
        start = read_object(path);
        if (start) break;
    }
    if (!start && !something_at(path)) return fail("sidecar never synced down: {}", path_text(path));
    auto lock_of_path = sidecar_lock(path.native());
    std::lock_guard lock(*lock_of_path);
    // Another patch from here may have written it while this one waited.
    json sidecar = read_object(path).value_or(start.value_or(json::object()));
    if (patch.is_object())
        for (const auto& [key, value] : patch.items()) sidecar[key] = value;
    auto written = write_file_in_place(path, phone::pretty(sidecar));
    if (!written) return fail("{}", written.error());
    return ok();
}

std::string mime_for_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // No extension: no dot, or only a leading one (a hidden name is all stem).
    if (dot == std::string_view::npos || dot == 0 || !is_valid_utf8(name)) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const std::map<std::string, std::string, std::less<>> types = {
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},    {"png", "image/png"},
        {"gif", "image/gif"},       {"webp", "image/webp"},    {"pdf", "application/pdf"},
        {"txt", "text/plain"},      {"csv", "text/csv"},       {"md", "text/markdown"},
        {"json", "application/json"},
    };
    auto it = types.find(ext);
    return it != types.end() ? it->second : "application/octet-stream";
}

namespace {

std::vector<FromDesktopEntry> from_desktop_entries(const fs::path& inbox) {
    std::vector<FromDesktopEntry> entries;
    const fs::path folder = inbox / "from-desktop";
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) continue;
        // Links are not followed: nothing outside this folder goes into the shared folder.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        entries.push_back({std::move(name), static_cast<uint64_t>(st.st_size), mtime_millis(st), std::nullopt});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FromDesktopEntry& a, const FromDesktopEntry& b) { return a.mtime_ms > b.mtime_ms; });
    if (entries.size() > kFromDesktopCount) entries.resize(kFromDesktopCount);
    return entries;
}

std::string json_text_of(std::string_view text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// The request file's text, laid out exactly as the pretty writer lays out the same value, but
// written straight from the files: each is read into one reused buffer and encoded in place at
// the end of the text, so the text is the only large thing held.
std::string from_desktop_text(const fs::path& folder, const std::vector<FromDesktopEntry>& entries) {
    size_t reserve = 128;
    for (const auto& entry : entries)
        reserve += 256 + entry.name.size() + (entry.size <= kInlineLimit ? (entry.size + 2) / 3 * 4 : 0);
    std::string out;
    out.reserve(reserve);
    std::string bytes;
    out += "{\n  \"files\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        out += i == 0 ? "\n    {\n" : ",\n    {\n";
        out += "      \"b64\": ";
        const bool inline_bytes = entry.size <= kInlineLimit && read_inline(folder / entry.name, bytes);
        if (inline_bytes) {
            out += '"';
            const size_t at = out.size();
            out.resize(at + (bytes.size() + 2) / 3 * 4);
            // The Base64 alphabet needs no escaping.
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
            out += '"';
        } else {
            out += "null";
        }
        out += ",\n      \"mime\": " + json_text_of(mime_for_name(entry.name));
        out += ",\n      \"mtimeMs\": " + std::to_string(entry.mtime_ms);
        out += ",\n      \"name\": " + json_text_of(entry.name);
        out += ",\n      \"oversize\": ";
        out += inline_bytes ? "false" : "true";
        out += ",\n      \"size\": " + std::to_string(entry.size);
        out += "\n    }";
    }
    out += entries.empty() ? "]" : "\n  ]";
    out += ",\n  \"kind\": \"corvane-from-desktop\",\n  \"v\": 1\n}";
    return out;
}

}  // namespace

json from_desktop_listing(const fs::path& inbox) {
    json files = json::array();
    std::string bytes;
    for (auto& entry : from_desktop_entries(inbox)) {
        if (entry.size <= kInlineLimit && read_inline(inbox / "from-desktop" / entry.name, bytes))
            entry.b64 = base64_encode(bytes);
        json file = json::object();
        file["name"] = entry.name;
        file["size"] = entry.size;
        file["mtimeMs"] = entry.mtime_ms;
        file["mime"] = mime_for_name(entry.name);
        file["oversize"] = !entry.b64.has_value();
        file["b64"] = entry.b64 ? json(std::move(*entry.b64)) : json(nullptr);
        files.push_back(std::move(file));
    }
    return files;
}

std::string from_desktop_request_text(const fs::path& inbox) {
    return from_desktop_text(inbox / "from-desktop", from_desktop_entries(inbox));
}

Result<bool> phone_ping_publish_sync(const fs::path& inbox) {
    const fs::path path = inbox / "ping.request.json";
    if (!something_at(path)) return false;
    json pings = json::array();
    for (auto& record : recent_session_pings()) pings.push_back(std::move(record));
    return publish(path, json{{"kind", "corvane-ping"}, {"pings", std::move(pings)}, {"v", 1}});
}

Result<bool> phone_results_publish_sync(const fs::path& inbox, const json& recordings) {
    json content = json::object();
    content["kind"] = "corvane-results";
    content["recordings"] = recordings;
    content["v"] = 1;
    return publish(inbox / "results.request.json", content);
}

Result<bool> phone_from_desktop_publish_sync(const fs::path& inbox) {
    const fs::path path = inbox / "from-desktop.request.json";
    if (!something_at(path)) return false;  // the listing reads up to 240 MiB: only when asked for
    return publish_text(path, from_desktop_request_text(inbox));
}

}  // namespace corvane::presence
