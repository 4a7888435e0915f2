#pragma once
// Two small pieces of application-wide state, kept in memory only: the document the user is
// looking at (with its scroll position and change counters) and the agent-CLI run, if any, that
// the application executes for a paired device. `active_doc_get` answers both as one record.
//
// Each piece has its own lock, never held together with the other nor around file work.
#include "core/json_record.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::active_doc {

// The running task as answered.
struct BusyTask {
    std::string cli;
    uint64_t elapsed_ms = 0;  // "elapsedMs": since busy_start, on the monotonic clock
    uint64_t bytes = 0;       // output bytes last reported
    std::string tail;         // output tail last reported
    bool operator==(const BusyTask&) const = default;
};

struct ActiveDoc {
    std::optional<std::string> path;  // null: none, an empty path, or outside every workspace
    bool outside = false;             // a path was reported but lies outside every workspace
    uint64_t at = 0;                  // last active_doc_set, Unix milliseconds
    std::optional<double> scroll;     // 0..1; null until a scroll report after the last set
    uint64_t scroll_seq = 0;          // scroll reports since start; kept across sets
    uint64_t handoff_seq = 0;         // the current pad handoff's number, in answers
    uint64_t annot_seq = 0;           // annotation touches since start; kept across sets
    std::optional<BusyTask> busy;     // the running task, in answers
    bool operator==(const ActiveDoc&) const = default;
};

// The front-end reports a document (none, or empty: no document). Counters are kept.
void active_doc_set(const std::optional<std::string>& path);
// Clamped to 0..1; dropped before the first active_doc_set.
void active_doc_scroll(double ratio);
void active_doc_annot_touch();
ActiveDoc active_doc_get();
// Where "handoff_seq" comes from: the pad handoff's current number (0 until one is installed).
void set_handoff_seq_source(std::function<uint64_t()> source);

// Whether the path (resolved) lies inside one of the user's recent workspaces (each resolved),
// by whole path components.
bool within_a_workspace(const std::string& path);

// The busy task, for the live channel (start and end) and the dispatch progress sink.
void busy_start(const std::string& cli);
// Replaces the counters of a running task (never adds); nothing when no task runs.
void busy_progress(uint64_t bytes, const std::string& tail);
void busy_end();

// Whole milliseconds in `elapsed`, truncated.
uint64_t whole_millis(std::chrono::steady_clock::duration elapsed);

// Back to the state at application start (for tests).
void reset();

// active_doc_set (asynchronous, on the blocking pool), active_doc_scroll, active_doc_annot_touch,
// active_doc_get (synchronous).
void register_commands(commands::CommandTable& table);

}  // namespace corvane::active_doc

namespace corvane {
template <>
struct Record<active_doc::BusyTask> {
    using T = active_doc::BusyTask;
    static constexpr std::string_view name = "BusyTask";
    static constexpr auto fields = std::tuple{
        field("cli", &T::cli),
        field("elapsedMs", &T::elapsed_ms),
        field("bytes", &T::bytes),
        field("tail", &T::tail),
    };
};
template <>
struct Record<active_doc::ActiveDoc> {
    using T = active_doc::ActiveDoc;
    static constexpr std::string_view name = "ActiveDoc";
    static constexpr auto fields = std::tuple{
        field("path", &T::path, null_if_absent),
        field("outside", &T::outside),
        field("at", &T::at),
        field("scroll", &T::scroll, null_if_absent),
        field("scroll_seq", &T::scroll_seq),
        field("handoff_seq", &T::handoff_seq),
        field("annot_seq", &T::annot_seq),
        field("busy", &T::busy, null_if_absent),
    };
};
}  // namespace corvane
