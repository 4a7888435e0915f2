#include "features/browser/trace.h"

#include "core/paths.h"
#include "features/browser/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool make_trace_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    if (!make_trace_dirs(dir.parent_path())) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return fs::is_directory(dir, ec);
}

}  // namespace

std::optional<fs::path> trace_file(std::string_view key) {
    std::error_code ec;
    if (!key.empty() && !key.starts_with("remote:") && fs::is_directory(fs::path(key), ec))
        return workspace_state_dir(fs::path(key)) / "browser-trace.jsonl";
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "browser-trace.jsonl";
}

std::mutex& trace_file_mutex(const fs::path& file) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard lock(table_mutex);
    auto& slot = table[file.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

void record(std::string_view key, std::string_view op, json value) {
    auto file = trace_file(key);
    if (!file) return;
    if (value.is_object()) {
        std::time_t now = std::time(nullptr);
        value["ts"] = now < 0 ? std::int64_t{0} : static_cast<std::int64_t>(now);
        value["op"] = op;
        if (auto url = value.find("url"); url != value.end() && url->is_string())
            *url = scrub_url(url->get<std::string>());
    }
    std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard lock(trace_file_mutex(*file));
    if (!make_trace_dirs(file->parent_path())) return;
    int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

bool is_secret(std::string_view kind, std::string_view autocomplete, std::string_view value) {
    std::string k = lower_ascii(kind), ac = lower_ascii(autocomplete);
    if (k == "password") return true;
    if (ac.starts_with("cc-")) return true;
    if (ac.find("one-time-code") != std::string::npos) return true;
    if (ac == "current-password" || ac == "new-password") return true;
    int digits = 0;
    for (unsigned char c : value) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c != ' ' && c != '-')
            return false;
    }
    return digits >= 13 && digits <= 19;
}

bool names_secret(std::string_view text) {
    std::string t = lower_ascii(text);
    static constexpr std::string_view words[] = {"password", "passwd", "token", "secret",
                                                 "api key", "api_key", "apikey", "api-key"};
    for (auto word : words)
        if (t.find(word) != std::string::npos) return true;
    // Short words only as words of their own: "pin" is no secret inside "shipping".
    static constexpr std::string_view short_words[] = {"pin", "otp", "cvc"};
    auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
    for (auto word : short_words)
        for (auto at = t.find(word); at != std::string::npos; at = t.find(word, at + 1)) {
            bool open_before = at == 0 || !is_letter(t[at - 1]);
            bool open_after = at + word.size() >= t.size() || !is_letter(t[at + word.size()]);
            if (open_before && open_after) return true;
        }
    return false;
}

bool looks_like_token(std::string_view value) {
    if (value.size() < 20) return false;
    bool letter = false, digit = false;
    for (unsigned char c : value) {
        if (std::isspace(c)) return false;
        if (std::isalpha(c)) letter = true;
        if (std::isdigit(c)) digit = true;
    }
    return letter && digit;
}

std::string scrub_url(std::string_view url) {
    auto query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    auto fragment = url.find('#', query);
    std::string_view params = url.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos
                                                                                          : fragment - query - 1);
    static constexpr std::string_view words[] = {"token", "key", "secret", "password", "code", "auth", "session", "sig"};
    std::string out(url.substr(0, query + 1));
    bool first = true;
    while (true) {
        auto amp = params.find('&');
        std::string_view pair = params.substr(0, amp);
        auto eq = pair.find('=');
        std::string name = lower_ascii(pair.substr(0, eq));
        bool secret = false;
        for (auto word : words)
            if (name.find(word) != std::string::npos) secret = true;
        if (!first) out.push_back('&');
        first = false;
        if (secret && eq != std::string_view::npos)
            out.append(pair.substr(0, eq + 1));
        else
            out.append(pair);
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
    }
    if (fragment != std::string_view::npos) out.append(url.substr(fragment));
    return out;
}

std::string trace_key() { return current_active_key(); }

void trace(std::string_view op, json value) { record(trace_key(), op, std::move(value)); }

void trace_typed(const json& description, std::string_view typed) {
    auto text_member = [&](const char* name) -> std::string {
        auto it = description.find(name);
        return it != description.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string kind = text_member("kind");
    std::string autocomplete = text_member("ac");
    bool secret = is_secret(kind, autocomplete, typed) || looks_like_token(typed);
    for (const char* name : {"ac", "label", "name", "id", "sel"})
        if (names_secret(text_member(name))) secret = true;
    auto copied = [&](const char* name) {
        auto it = description.find(name);
        return it != description.end() ? *it : json(nullptr);
    };
    json line = {{"sel", copied("sel")},
                 {"label", copied("label")},
                 {"kind", kind},
                 {"value", secret ? json(nullptr) : json(std::string(typed))},
                 {"secret", secret}};
    trace("type", std::move(line));
}

}  // namespace corvane::browser
