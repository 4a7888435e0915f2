#pragma once
// Who called the live channel: the per-user JSON-lines file ~/.corvane/access.jsonl (HOME only).
// Refused requests are one line each; accepted requests fold into sessions (one caller, one IP
// address, requests at most five minutes apart), each session one line that is rewritten as it
// grows, at most once a minute, when it is swept idle, and at exit (`flush_all`).
//
// Nothing here reports an error: without HOME, or when the file cannot be read or written, the
// writers do nothing and the queries answer empty (apart from open sessions).
#include "core/json.h"
#include "core/json_record.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::access_log {

inline constexpr size_t kMaxLines = 5000;
inline constexpr uint64_t kIdleSeconds = 300;     // a session this idle is over
inline constexpr uint64_t kRewriteSeconds = 60;   // an open session's line is refreshed this often

// One open session, in memory.
struct Session {
    std::string device_id;  // key part 1; empty for a caller without a paired device
    std::string ip;         // key part 2
    std::string cmd;        // command of the latest request
    std::string control;    // "control:{operation}" once a control operation is noted
    uint64_t at = 0;        // start, Unix seconds
    uint64_t until = 0;     // latest request, Unix seconds
    uint64_t n = 0;         // accepted requests so far
    uint64_t last_written = 0;
};

// The two kinds of line, keys in alphabetical order.
struct SessionLine {
    uint64_t at = 0;
    std::string cmd;
    std::string device_id;  // "deviceId"
    std::string ip;
    uint64_t n = 0;
    std::string name;
    bool ok = true;
    uint64_t until = 0;
};

struct RefusalLine {
    uint64_t at = 0;
    std::string cmd;
    std::string device_id;  // "deviceId"
    std::string ip;
    std::string name;
    bool ok = false;
};

struct UnpairedCaller {
    std::string cmd;
    std::string ip;
    uint64_t last_seen = 0;  // "lastSeen"
    uint64_t n = 0;
};

struct LastSeen {
    uint64_t time = 0;  // Unix seconds
    std::string ip;
    bool operator==(const LastSeen&) const = default;
};

// <HOME>/.corvane/access.jsonl; none when HOME is unset or blank.
std::optional<std::filesystem::path> log_path();

// The file's lines without their line ends, blank lines left out, in file order.
std::vector<std::string> read_lines();
// Keeps the last 5,000 lines and replaces the file with them (each followed by "\n"). The new
// file is written beside the old one with mode 0600 and renamed into place, so it is never seen
// half written nor readable by others.
void write_lines(std::vector<std::string> lines);
void append(const std::string& line);

// The paired device's name; empty for an empty id or an unknown device.
std::string name_of(const std::string& device_id);
std::string line_for(const Session& session);
// Rewrites the session's own line (the newest line of the same start, device, ip that is a
// session line), or appends one.
void update_session_line(const Session& session);

// The live channel's entry point for every request it serves or refuses.
void record_request(const std::string& device_id, const std::string& ip, const std::string& command, bool accepted);
// Labels the open session of (device id, ip), if any, "control:{operation}"; written with the
// session's next write.
void note_control(const std::string& device_id, const std::string& ip, const std::string& operation);
// Writes every open session's line; at application exit.
void flush_all();

// Per paired device: when it was last seen and from where (the file, then the open sessions).
std::map<std::string, LastSeen> last_seen();
// Refusal lines, newest first, at most `limit`.
std::vector<json> recent_refusals(size_t limit);
// Callers accepted without a paired device, one per ip, the most recently seen first.
std::vector<UnpairedCaller> unpaired_callers();

// Where the time and the paired devices' names come from. The clock answers Unix seconds (the
// wall clock unless replaced); names are empty until the live channel provides its devices.
void set_clock(std::function<uint64_t()> now);
void set_device_names(std::function<std::string(const std::string& device_id)> lookup);
// Forgets every open session without writing it (a fresh start, for tests).
void drop_sessions();
// The open sessions (copies).
std::vector<Session> open_sessions();

}  // namespace corvane::access_log

namespace corvane {
template <>
struct Record<access_log::SessionLine> {
    using T = access_log::SessionLine;
    static constexpr std::string_view name = "SessionLine";
    static constexpr auto fields = std::tuple{
        field("at", &T::at),     field("cmd", &T::cmd), field("deviceId", &T::device_id), field("ip", &T::ip),
        field("n", &T::n),       field("name", &T::name), field("ok", &T::ok),          field("until", &T::until),
    };
};
template <>
struct Record<access_log::RefusalLine> {
    using T = access_log::RefusalLine;
    static constexpr std::string_view name = "RefusalLine";
    static constexpr auto fields = std::tuple{
        field("at", &T::at), field("cmd", &T::cmd),   field("deviceId", &T::device_id),
        field("ip", &T::ip), field("name", &T::name), field("ok", &T::ok),
    };
};
template <>
struct Record<access_log::UnpairedCaller> {
    using T = access_log::UnpairedCaller;
    static constexpr std::string_view name = "UnpairedCaller";
    static constexpr auto fields = std::tuple{
        field("cmd", &T::cmd),
        field("ip", &T::ip),
        field("lastSeen", &T::last_seen),
        field("n", &T::n),
    };
};
}  // namespace corvane
