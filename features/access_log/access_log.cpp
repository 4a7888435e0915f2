/*
 * Turns each request into lines of a capped JSON-lines file, holding accepted callers in an
 * in-memory table so that a busy caller costs few file rewrites. `record_request` drives it: a
 * refusal is appended at once, while an acceptance opens or extends a table entry, which reaches
 * the file through `update_session_line`. The queries read the file first and then lay the open
 * sessions over it, since the table can be newer than the lines. Three mutexes guard the table,
 * the file and the replaceable clock and name lookup. No function here holds two different ones at
 * once, so they need no locking order.
 */
#include "features/access_log/access_log.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/time.h"
#include "features/workspace/create.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace corvane::access_log {
namespace {

using SessionKey = std::pair<std::string, std::string>;  // (device id, ip)

// The open sessions. Held only while the table is looked at or changed; never around file work.
std::mutex g_sessions_mutex;
// Callers hold `g_sessions_mutex` for as long as they use the returned reference.
std::map<SessionKey, Session>& sessions() {
    static std::map<SessionKey, Session> table;
    return table;
}

// Every read-modify-write of the file, so two writers never lose each other's lines. Recursive:
// `append` and `update_session_line` are whole cycles of their own and also steps of others.
std::recursive_mutex g_file_mutex;

// Guards both replaceable functions below. It is held only to copy or replace them, never during a
// call to one.
std::mutex g_sources_mutex;
std::function<uint64_t()>& clock_source() {
    static std::function<uint64_t()> source;
    return source;
}
std::function<std::string(const std::string&)>& names_source() {
    static std::function<std::string(const std::string&)> source;
    return source;
}

uint64_t now_seconds() {
    std::function<uint64_t()> source;
    {
        // The function is copied under the lock and called after it is released, so a clock that
        // itself calls `set_clock` cannot deadlock.
        std::lock_guard lock(g_sources_mutex);
        source = clock_source();
    }
    if (source) return source();
    // The clamp comes before the cast: a reading of -1 would otherwise turn into a huge unsigned
    // time.
    return static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds_now()));
}

// Seconds since the latest request, held at 0 when the clock has stepped back. With `until` 1000
// and `now` 990 a plain subtraction would wrap around and make the session look long idle.
uint64_t idle_for(const Session& session, uint64_t now) { return now > session.until ? now - session.until : 0; }

std::optional<json> parse_line(const std::string& line) {
    auto parsed = parse_strict(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// Only a real JSON `true` counts. A line whose "ok" is missing or is, say, 1 satisfies neither
// this nor `is_false`, so the queries for sessions and for refusals both pass over it.
bool is_true(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_false(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && !it->get<bool>();
}

std::optional<std::string> string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<uint64_t> unsigned_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // A non-negative number may also be held as a signed integer, so it is accepted here; negative
    // numbers, fractions and strings yield nothing.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// "until" when the line has one, else "at"; 0 when that member is not a non-negative integer.
uint64_t line_time(const json& object) {
    const char* key = object.contains("until") ? "until" : "at";
    return unsigned_member(object, key).value_or(0);
}

bool is_line_of(const json& object, const Session& session) {
    // A missing member compares as an empty optional and so equals no value: a line without
    // "deviceId" does not match a session whose device id is empty. The "ok" test keeps a refusal
    // from the same second and caller from being overwritten.
    return is_true(object, "ok") && unsigned_member(object, "at") == session.at &&
           string_member(object, "deviceId") == session.device_id && string_member(object, "ip") == session.ip;
}

}  // namespace

std::optional<std::filesystem::path> log_path() {
    const char* home = std::getenv("HOME");
    if (!home || workspace::trim_unicode_whitespace(home).empty()) return std::nullopt;
    return std::filesystem::path(home) / ".corvane" / "access.jsonl";
}

std::vector<std::string> read_lines() {
    auto path = log_path();
    if (!path) return {};
    auto bytes = read_file_bytes(*path);
    if (!bytes) return {};
    std::vector<std::string> lines;
    size_t start = 0;
    // A last line without a line end is still returned. For "a\r\n\nb" the steps start at 0, 3 and
    // 4: "a" is kept without its "\r", the empty line is skipped, and "b" runs to the end of the
    // bytes.
    while (start < bytes->size()) {
        size_t end = bytes->find('\n', start);
        if (end == std::string::npos) end = bytes->size();
        std::string line = bytes->substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (workspace::trim_unicode_whitespace(line).empty()) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

void write_lines(std::vector<std::string> lines) {
    auto path = log_path();
    if (!path) return;
    std::lock_guard lock(g_file_mutex);
    // The oldest lines go first: 5001 lines lose one from the front. The size test is needed
    // because `end() - kMaxLines` would point before the beginning of a shorter list.
    if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
    if (!ensure_user_state_dir()) return;
    std::string bytes;
    for (const auto& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    (void)write_file_atomic(*path, bytes, 0600);
}

void append(const std::string& line) {
    // Taken before the read, so that no other writer can change the file between `read_lines` and
    // `write_lines`, which locks it again on the same thread.
    std::lock_guard lock(g_file_mutex);
    auto lines = read_lines();
    lines.push_back(line);
    write_lines(std::move(lines));
}

std::string name_of(const std::string& device_id) {
    if (device_id.empty()) return "";
    std::function<std::string(const std::string&)> lookup;
    {
        std::lock_guard lock(g_sources_mutex);
        lookup = names_source();
    }
    return lookup ? lookup(device_id) : "";
}

std::string line_for(const Session& session) {
    SessionLine line;
    line.at = session.at;
    // A noted control operation outranks later ordinary commands for the rest of the session.
    line.cmd = session.control.empty() ? session.cmd : session.control;
    line.device_id = session.device_id;
    line.ip = session.ip;
    line.n = session.n;
    line.name = name_of(session.device_id);
    line.until = session.until;
    return dump_record(line);
}

void update_session_line(const Session& session) {
    // Built before the file lock is taken, because it calls the device name lookup, which should
    // not hold up other writers.
    const std::string fresh = line_for(session);
    std::lock_guard lock(g_file_mutex);
    auto lines = read_lines();
    // Walks from the newest line to the oldest. The test runs before the decrement, so three lines
    // give 2, 1, 0 and an empty list gives no pass at all, without the unsigned index wrapping.
    for (size_t i = lines.size(); i-- > 0;) {
        auto object = parse_line(lines[i]);
        if (!object || !is_line_of(*object, session)) continue;
        lines[i] = fresh;
        write_lines(std::move(lines));
        return;
    }
    // Reached for a session not yet in the file, and also for one whose line has been pushed out
    // by the line limit.
    append(fresh);
}

void record_request(const std::string& device_id, const std::string& ip, const std::string& command, bool accepted) {
    const uint64_t now = now_seconds();
    if (!accepted) {
        append(dump_record(RefusalLine{now, command, device_id, ip, name_of(device_id), false}));
        return;
    }

    std::vector<Session> to_write;
    std::optional<Session> opened;
    {
        std::lock_guard lock(g_sessions_mutex);
        auto& table = sessions();
        const SessionKey key{device_id, ip};
        for (auto it = table.begin(); it != table.end();) {
            // The caller's own entry is left for the lookup below. Another session last used at
            // 1000 stays at 1299 and is swept at 1300, and its final state is written once the
            // lock is released.
            if (it->first != key && idle_for(it->second, now) >= kIdleSeconds) {
                to_write.push_back(std::move(it->second));
                it = table.erase(it);
            } else {
                ++it;
            }
        }
        auto found = table.find(key);
        if (found != table.end() && idle_for(found->second, now) < kIdleSeconds) {
            Session& session = found->second;
            session.until = now;
            session.n += 1;
            session.cmd = command;
            // `min` keeps the difference at 0 if the clock has stepped back. A line last written
            // at 1000 is not due at 1059 but is at 1060. `last_written` is set under the lock,
            // before the write itself, so a parallel request does not queue the same refresh.
            if (now - std::min(now, session.last_written) >= kRewriteSeconds) {
                session.last_written = now;
                to_write.push_back(session);
            }
        } else {
            // A stale session of the same caller is replaced without a final write: its line
            // keeps the values it was last written with.
            Session session{device_id, ip, command, "", now, now, 1, now};
            // A plain insert would leave a stale entry under this key in place.
            table.insert_or_assign(key, session);
            opened = std::move(session);
        }
    }
    for (const auto& session : to_write) update_session_line(session);
    // The new session's line is appended, unless a flush that ran since the table was unlocked
    // has already written it: then that line is the one brought up to date.
    if (opened) update_session_line(*opened);
}

void note_control(const std::string& device_id, const std::string& ip, const std::string& operation) {
    std::lock_guard lock(g_sessions_mutex);
    auto found = sessions().find(SessionKey{device_id, ip});
    if (found != sessions().end()) found->second.control = "control:" + operation;
}

// Works on copies, so the sessions stay open and their `last_written` is unchanged.
void flush_all() {
    for (const auto& session : open_sessions()) update_session_line(session);
}

std::map<std::string, LastSeen> last_seen() {
    std::map<std::string, LastSeen> out;
    auto keep = [&out](const std::string& device, LastSeen seen) {
        // A new slot starts at time 0, so even a line without a usable time is kept. Sessions are
        // offered after the lines and therefore win an equal time.
        auto& slot = out[device];
        if (seen.time >= slot.time) slot = std::move(seen);  // later ones win ties
    };
    for (const auto& line : read_lines()) {
        auto object = parse_line(line);
        if (!object || !is_true(*object, "ok")) continue;
        auto device = string_member(*object, "deviceId");
        if (!device || device->empty()) continue;
        keep(*device, LastSeen{line_time(*object), string_member(*object, "ip").value_or("")});
    }
    for (const auto& session : open_sessions())
        if (!session.device_id.empty()) keep(session.device_id, LastSeen{session.until, session.ip});
    return out;
}

std::vector<json> recent_refusals(size_t limit) {
    std::vector<json> out;
    for (const auto& line : read_lines()) {
        auto object = parse_line(line);
        if (object && is_false(*object, "ok")) out.push_back(std::move(*object));
    }
    // Reversed before cutting, so that the limit drops the oldest refusals.
    std::reverse(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<UnpairedCaller> unpaired_callers() {
    std::map<std::string, UnpairedCaller> by_ip;
    // The later record replaces the earlier one whole: an address with sessions of 3 and then 5
    // requests reports 5, not 8.
    auto keep = [&by_ip](UnpairedCaller caller) {
        auto found = by_ip.find(caller.ip);
        // The key is copied from `caller.ip` before the value is moved from, as a pair builds its
        // first member first.
        if (found == by_ip.end()) by_ip.emplace(caller.ip, std::move(caller));
        else if (caller.last_seen >= found->second.last_seen) found->second = std::move(caller);
    };
    for (const auto& line : read_lines()) {
        auto object = parse_line(line);
        if (!object || !is_true(*object, "ok")) continue;
        auto device = string_member(*object, "deviceId");
        if (device && !device->empty()) continue;
        auto ip = string_member(*object, "ip");
        if (!ip) continue;
        keep(UnpairedCaller{string_member(*object, "cmd").value_or(""), *ip, line_time(*object),
                            unsigned_member(*object, "n").value_or(0)});
    }
    for (const auto& session : open_sessions()) {
        if (!session.device_id.empty() || session.ip.empty()) continue;
        keep(UnpairedCaller{session.control.empty() ? session.cmd : session.control, session.ip, session.until,
                            session.n});
    }
    std::vector<UnpairedCaller> out;
    for (auto& [ip, caller] : by_ip) out.push_back(std::move(caller));
    // Callers seen at the same second stay in the map's order, by address text.
    std::stable_sort(out.begin(), out.end(),
                     [](const UnpairedCaller& a, const UnpairedCaller& b) { return a.last_seen > b.last_seen; });
    return out;
}

// An empty function brings back the wall clock.
void set_clock(std::function<uint64_t()> now) {
    std::lock_guard lock(g_sources_mutex);
    clock_source() = std::move(now);
}

void set_device_names(std::function<std::string(const std::string&)> lookup) {
    std::lock_guard lock(g_sources_mutex);
    names_source() = std::move(lookup);
}

void drop_sessions() {
    std::lock_guard lock(g_sessions_mutex);
    sessions().clear();
}

// Returns copies so that callers can do slow file work without holding the table's lock.
std::vector<Session> open_sessions() {
    std::lock_guard lock(g_sessions_mutex);
    std::vector<Session> out;
    for (const auto& [key, session] : sessions()) out.push_back(session);
    return out;
}

}  // namespace corvane::access_log
