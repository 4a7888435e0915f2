#pragma once
// The action trace read back: cut into runs at silences of more than twenty minutes, each run
// summarised as a recipe (sites, step count, typed values, irreversible clicks, the last page
// map) from which a Korean brief tells an agent how to repeat it. Custom run titles live in
// "browser-trace-names.json" beside the trace. Only forget rewrites the trace, under the trace
// file's mutex, so a line the writer appends meanwhile is never lost.
#include "core/json_record.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::browser {

// One value typed during a run; no value when it was secret.
struct Typed {
    std::string field;
    std::string label;
    std::optional<std::string> value;
};

// A click on something that commits what cannot be undone.
struct Stop {
    std::int64_t at = 0;
    std::string what;  // the clicked text as recorded
    std::string why;
};

struct Session {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<std::string> sites;
    std::uint64_t steps = 0;
    std::vector<Typed> variables;
    json last_page;  // the last "page" line whole, or null
    std::vector<Stop> stops;
    std::string title;
};

struct TracePaths {
    std::filesystem::path trace;
    std::filesystem::path names;
};

// The same folder the trace writer picks for the key; nothing without a home folder.
std::optional<TracePaths> trace_paths(std::string_view key);

// Custom titles by decimal start time; empty when the file is missing or unreadable.
std::map<std::string, std::string> read_names(const std::filesystem::path& path);
// Pretty, keys in byte order, "{}" when empty.
std::string names_text(const std::map<std::string, std::string>& names);

// The run's site of an address: the host part after the scheme, "www." removed as often as it
// repeats, port kept; empty when there is none.
std::string site_of(std::string_view url);

// Why a click on `text` must not be repeated by an agent, or nothing.
std::optional<std::string> stop_reason(std::string_view text);

// Trace text → runs, oldest first, with the titles they build themselves.
std::vector<Session> split_sessions(std::string_view text);
// Summarises one non-empty run of parsed lines.
Session build_session(const std::vector<json>& lines);

// The trace without the lines whose "ts" lies in [start, end] and without blank lines; answers
// the new text and the number of lines dropped (blank lines not counted).
std::pair<std::string, std::uint64_t> drop_span(std::string_view text, std::int64_t start, std::int64_t end);

// The Korean brief of a run; `substitute` replaces the first recorded value.
std::string agent_brief(const Session& session, const std::optional<std::string>& substitute);

// The runs of the key's trace, newest first, custom titles applied. Never fails.
std::vector<Session> list_trace_sessions(std::string_view key);
// Fails with "that run is not in the trace".
Result<std::string> trace_brief(std::string_view key, std::int64_t start, const std::optional<std::string>& substitute);
// A blank title removes the custom one. Fails with "no workspace" or the system's text.
Result<void> rename_trace_session(std::string_view key, std::int64_t start, const std::string& title);
// Answers the number of lines removed. Fails with "no workspace" or the system's text.
Result<std::uint64_t> forget_trace_session(std::string_view key, std::int64_t start, std::int64_t end);

}  // namespace corvane::browser

template <>
struct corvane::Record<corvane::browser::Typed> {
    using T = corvane::browser::Typed;
    static constexpr std::string_view name = "Typed";
    static constexpr auto fields = std::tuple{
        field("field", &T::field),
        field("label", &T::label),
        field("value", &T::value, null_if_absent),
    };
};

template <>
struct corvane::Record<corvane::browser::Stop> {
    using T = corvane::browser::Stop;
    static constexpr std::string_view name = "Stop";
    static constexpr auto fields = std::tuple{
        field("at", &T::at),
        field("what", &T::what),
        field("why", &T::why),
    };
};

template <>
struct corvane::Record<corvane::browser::Session> {
    using T = corvane::browser::Session;
    static constexpr std::string_view name = "Session";
    static constexpr auto fields = std::tuple{
        field("start", &T::start),
        field("end", &T::end),
        field("sites", &T::sites),
        field("steps", &T::steps),
        field("variables", &T::variables),
        field("last_page", &T::last_page),
        field("stops", &T::stops),
        field("title", &T::title),
    };
};
