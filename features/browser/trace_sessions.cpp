#include "features/browser/trace_sessions.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "features/browser/browser_data.h"
#include "features/browser/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

// A run ends after this much silence; exactly this much does not end it.
constexpr std::int64_t run_gap_seconds = 1200;

struct StopWord {
    std::string_view word;
    std::string_view why;
};

// Searched in this order in the lower-cased clicked text.
constexpr StopWord stop_words[] = {
    {"결제", "돈이 나갑니다"},
    {"구매", "돈이 나갑니다"},
    {"주문", "주문이 들어갑니다"},
    {"확정", "되돌릴 수 없습니다"},
    {"송금", "돈이 나갑니다"},
    {"이체", "돈이 나갑니다"},
    {"탈퇴", "계정이 사라집니다"},
    {"영구 삭제", "되돌릴 수 없습니다"},
    {"pay", "money leaves the account"},
    {"buy now", "money leaves the account"},
    {"place order", "the order is submitted"},
    {"complete purchase", "money leaves the account"},
    {"confirm and pay", "money leaves the account"},
    {"book now", "the booking is made"},
    {"reserve now", "the booking is made"},
    {"delete account", "the account is gone"},
    {"permanently delete", "it cannot be undone"},
};

// One mutex for every names file: renames and forgets are rare, and they never wait on I/O of
// another file while holding it.
std::mutex& names_mutex() {
    static std::mutex mutex;
    return mutex;
}

// An integer member as a signed 64-bit value; nothing when missing, not an integer, or above
// the range.
std::optional<std::int64_t> int_value(const json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::int64_t int_member(const json& value, std::string_view key) { return int_value(value, key).value_or(0); }

const std::string* text_member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::string text_or(const json& value, std::string_view key, std::string_view fallback) {
    const std::string* text = text_member(value, key);
    return text ? *text : std::string(fallback);
}

// The lines of a trace text, "\r" of a CRLF ending removed.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        visit(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::optional<json> parse_line(std::string_view line) {
    auto parsed = parse_strict(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string system_text(int error) { return std::strerror(error); }

Result<std::string> read_whole(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(system_text(errno));
    std::string text;
    if (auto ec = read_to_end(fd.get(), text)) return fail(ec.message());
    return text;
}

// The trace's own folder rule: private folders, made with their missing parents.
Result<void> make_session_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return ok();
    if (dir.has_parent_path() && dir.parent_path() != dir) TRY(make_session_dirs(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_text(errno));
    if (!fs::is_directory(dir, ec)) return fail(system_text(ENOTDIR));
    return ok();
}

Result<void> write_names(const fs::path& path, const std::map<std::string, std::string>& names) {
    auto written = write_file_atomic(path, names_text(names), 0600);
    if (!written) return fail(written.error());
    return ok();
}

// Writes the whole text to a new private file at `path` and syncs it; whatever stood at `path`
// (a leftover of a run that died, a planted link) is removed first, never followed.
Result<void> write_private(const fs::path& path, std::string_view text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_text(errno));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(system_text(errno));
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return fail(system_text(errno));
    if (int error = fd.close()) return fail(system_text(error));
    return ok();
}

}  // namespace

std::optional<TracePaths> trace_paths(std::string_view key) {
    auto trace = trace_file(key);
    if (!trace) return std::nullopt;
    return TracePaths{*trace, trace->parent_path() / "browser-trace-names.json"};
}

std::map<std::string, std::string> read_names(const fs::path& path) {
    auto text = read_whole(path);
    if (!text) return {};
    auto parsed = parse_strict(*text);
    if (!parsed || !parsed->is_object()) return {};
    auto names = Decode<std::map<std::string, std::string>>::from(*parsed);
    return names ? std::move(*names) : std::map<std::string, std::string>{};
}

std::string names_text(const std::map<std::string, std::string>& names) {
    json out = json::object();
    for (const auto& [key, title] : names) out[key] = title;
    return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string site_of(std::string_view url) {
    std::string_view rest = url;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        rest = url.substr(scheme + 3);
        rest = rest.substr(0, rest.find("://"));
    }
    rest = rest.substr(0, rest.find('/'));
    while (rest.starts_with("www.")) rest.remove_prefix(4);
    return std::string(rest);
}

std::optional<std::string> stop_reason(std::string_view text) {
    std::string lowered = to_lower_unicode(text);
    auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
    if (has("예약") && (has("확정") || has("완료") || has("결제"))) return std::string("예약이 확정됩니다");
    for (const auto& row : stop_words)
        if (has(row.word)) return std::string(row.why);
    return std::nullopt;
}

Session build_session(const std::vector<json>& lines) {
    Session session;
    session.last_page = nullptr;
    for (const auto& line : lines) {
        if (const std::string* url = text_member(line, "url")) {
            std::string site = site_of(*url);
            if (!site.empty() && std::find(session.sites.begin(), session.sites.end(), site) == session.sites.end())
                session.sites.push_back(std::move(site));
        }
        const std::string* op = text_member(line, "op");
        if (!op) continue;
        if (*op == "page") {
            session.last_page = line;
        } else if (*op == "type") {
            Typed typed{text_or(line, "sel", ""), text_or(line, "label", ""), std::nullopt};
            auto secret = line.find("secret");
            bool is_secret = secret != line.end() && secret->is_boolean() && secret->get<bool>();
            if (const std::string* value = text_member(line, "value"); value && !is_secret) typed.value = *value;
            session.variables.push_back(std::move(typed));
        } else if (*op == "click") {
            std::string what;
            if (auto hit = line.find("hit"); hit != line.end()) what = text_or(*hit, "text", "");
            if (auto why = stop_reason(what)) session.stops.push_back({int_member(line, "ts"), what, *why});
        }
    }
    if (!lines.empty()) {
        session.start = int_member(lines.front(), "ts");
        session.end = int_value(lines.back(), "ts").value_or(session.start);
    }
    session.steps = lines.size();
    session.title = session.sites.empty() ? "browser" : session.sites.front();
    for (const auto& typed : session.variables) {
        if (!typed.value) continue;
        if (!typed.value->empty()) session.title += " — " + *typed.value;
        break;
    }
    return session;
}

std::vector<Session> split_sessions(std::string_view text) {
    std::vector<json> parsed;
    for_each_line(text, [&](std::string_view line) {
        if (trim_white_space(line).empty()) return;
        if (auto value = parse_line(line)) parsed.push_back(std::move(*value));
    });
    std::vector<Session> sessions;
    std::vector<json> group;
    std::int64_t previous = 0;
    for (auto& line : parsed) {
        std::int64_t ts = int_member(line, "ts");
        if (!group.empty() && static_cast<__int128>(ts) - previous > run_gap_seconds) {
            sessions.push_back(build_session(group));
            group.clear();
        }
        group.push_back(std::move(line));
        previous = ts;
    }
    if (!group.empty()) sessions.push_back(build_session(group));
    return sessions;
}

std::pair<std::string, std::uint64_t> drop_span(std::string_view text, std::int64_t start, std::int64_t end) {
    std::string out;
    out.reserve(text.size());
    std::uint64_t dropped = 0;
    for_each_line(text, [&](std::string_view line) {
        if (trim_white_space(line).empty()) return;
        if (auto value = parse_line(line)) {
            auto ts = int_value(*value, "ts");
            if (ts && start <= *ts && *ts <= end) {
                ++dropped;
                return;
            }
        }
        out.append(line);
        out.push_back('\n');
    });
    return {std::move(out), dropped};
}

std::string agent_brief(const Session& session, const std::optional<std::string>& substitute) {
    std::string out;
    auto line = [&](std::string_view text) {
        out.append(text);
        out.push_back('\n');
    };
    line("# 시범: " + session.title);
    if (!session.sites.empty()) {
        std::string sites;
        for (const auto& site : session.sites) sites += (sites.empty() ? "" : ", ") + site;
        line("사이트: " + sites);
    }
    line("단계 수: " + std::to_string(session.steps));
    if (!session.variables.empty()) {
        line("");
        line("## 그때 입력한 것");
        bool first_value = true;
        for (const auto& typed : session.variables) {
            const std::string& name = typed.label.empty() ? typed.field : typed.label;
            if (!typed.value) {
                line("- " + name + ": (비밀번호 등 — 적지 않았습니다. 이 자리에서 사람이 필요할 수 있습니다)");
            } else if (first_value && substitute) {
                line("- " + name + ": \"" + *typed.value + "\" → 이번에는 \"" + *substitute + "\"");
            } else {
                line("- " + name + ": \"" + *typed.value + "\" (그대로)");
            }
            if (typed.value) first_value = false;
        }
    }
    if (!session.last_page.is_null()) {
        line("");
        line("## 시범이 끝난 화면");
        if (const std::string* url = text_member(session.last_page, "url")) line("- 주소: " + *url);
        auto results = session.last_page.is_object() ? session.last_page.find("results") : session.last_page.end();
        if (session.last_page.is_object() && results != session.last_page.end() && results->is_array() && !results->empty()) {
            std::size_t shown = 0;
            for (const auto& result : *results) {
                if (shown++ == 3) break;
                line("- 목록 후보: " + text_or(result, "itemSel", "?") + " × " + std::to_string(int_member(result, "count")) +
                     " — 예: " + text_or(result, "sample", ""));
            }
            line("이 화면과 **같은 종류**에 도달하면 성공입니다 (§2.2).");
        }
    }
    line("");
    line("## 규칙");
    line("- 기록은 힌트입니다. 지금 화면이 진실입니다 — 페이지가 달라졌으면 화면을 보고 하세요.");
    line("- 되돌릴 수 없는 것은 누르지 않습니다. 확인 화면까지 가서 무엇을 하려는지 보여 주고 멈춥니다.");
    for (const auto& stop : session.stops)
        line("  - 시범에는 \"" + stop.what + "\" 가 있었습니다 (" + stop.why + ") — 누르지 마세요.");
    line("- 막히면 (captcha·로그인) 화면을 그대로 두고 사람에게 넘기세요. 실패가 아닙니다.");
    return out;
}

std::vector<Session> list_trace_sessions(std::string_view key) {
    auto paths = trace_paths(key);
    if (!paths) return {};
    std::string text;
    {
        // Read under the writer's mutex so a line being appended is never read half written.
        std::lock_guard lock(trace_file_mutex(paths->trace));
        text = read_whole(paths->trace).value_or(std::string());
    }
    std::map<std::string, std::string> names;
    {
        std::lock_guard lock(names_mutex());
        names = read_names(paths->names);
    }
    auto sessions = split_sessions(text);
    for (auto& session : sessions)
        if (auto it = names.find(std::to_string(session.start)); it != names.end()) session.title = it->second;
    std::reverse(sessions.begin(), sessions.end());
    return sessions;
}

Result<std::string> trace_brief(std::string_view key, std::int64_t start, const std::optional<std::string>& substitute) {
    for (const auto& session : list_trace_sessions(key)) {
        if (session.start != start) continue;
        std::optional<std::string> used;
        if (substitute && !trim_white_space(*substitute).empty()) used = substitute;
        return agent_brief(session, used);
    }
    return fail("that run is not in the trace");
}

Result<void> rename_trace_session(std::string_view key, std::int64_t start, const std::string& title) {
    auto paths = trace_paths(key);
    if (!paths) return fail("no workspace");
    TRY(make_session_dirs(paths->names.parent_path()));
    std::lock_guard lock(names_mutex());
    auto names = read_names(paths->names);
    auto trimmed = trim_white_space(title);
    if (trimmed.empty())
        names.erase(std::to_string(start));
    else
        names[std::to_string(start)] = std::string(trimmed);
    return write_names(paths->names, names);
}

Result<std::uint64_t> forget_trace_session(std::string_view key, std::int64_t start, std::int64_t end) {
    auto paths = trace_paths(key);
    if (!paths) return fail("no workspace");
    std::uint64_t dropped = 0;
    {
        // From the read to the rename: a line the writer appends meanwhile waits, then lands in
        // the new file.
        std::lock_guard lock(trace_file_mutex(paths->trace));
        auto text = TRY(read_whole(paths->trace));
        auto [rewritten, count] = drop_span(text, start, end);
        dropped = count;
        fs::path temporary = paths->trace;
        temporary += ".tmp";  // "browser-trace.jsonl" → "browser-trace.jsonl.tmp"
        if (auto written = write_private(temporary, rewritten); !written) {
            ::unlink(temporary.c_str());
            return fail(written.error());
        }
        if (::rename(temporary.c_str(), paths->trace.c_str()) != 0) {
            int error = errno;
            ::unlink(temporary.c_str());
            return fail(system_text(error));
        }
    }
    std::lock_guard lock(names_mutex());
    auto names = read_names(paths->names);
    if (names.erase(std::to_string(start)) > 0) (void)write_names(paths->names, names);
    return dropped;
}

}  // namespace corvane::browser
