#pragma once
// The to-do list of a workspace's meetings: every checkbox of an action section in every
// recording's summary, and ticking one of them by rewriting its line in the summary file.
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::recordings {

struct ActionItem {
    std::string text;
    bool done = false;
    std::string recording_label;
    std::string summary_path;
    std::uint64_t line = 0;  // from 0, counted as action_item_set_done counts
    std::uint64_t date_ms = 0;
};

// A summary's lines: split at "\n", a "\r" before it part of the break, no empty piece after a
// final "\n".
std::vector<std::string_view> summary_lines(std::string_view text);

// The checkbox items of one summary's action sections ("## " headings naming actions or to-dos),
// with their line numbers; label, path and date are left for the caller.
std::vector<ActionItem> parse_action_items(std::string_view text);

// The name a recording's items carry: its document, else its label unless empty or "memo",
// else "Recording".
std::string recording_label_for(const std::optional<std::string>& source_file, std::string_view label);

// Every item of every summary of the workspace: open before ticked, newer recordings first.
Result<std::vector<ActionItem>> recordings_action_items(std::string_view root);

// Ticks or unticks the checkbox on `line` of the summary and rewrites the file with "\n" line
// ends and a final line break. Errors: "action_item_set_done: not a summary file", "read: {}",
// "line out of range", "write: {}".
Result<void> action_item_set_done(std::string_view summary_path, std::uint64_t line, bool done);

}  // namespace corvane::recordings

template <>
struct corvane::Record<corvane::recordings::ActionItem> {
    using A = recordings::ActionItem;
    static constexpr std::string_view name = "ActionItem";
    static constexpr auto fields = std::tuple{
        field("text", &A::text),
        field("done", &A::done),
        field("recording_label", &A::recording_label),
        field("summary_path", &A::summary_path),
        field("line", &A::line),
        field("date_ms", &A::date_ms),
    };
};
