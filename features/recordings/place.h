#pragma once
// A recording's text written as Markdown beside a document: its minutes when there are any,
// else its subtitles reduced to their text lines, under a name that never replaces a file.
#include "core/json_record.h"
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace corvane::recordings {

struct Placed {
    std::string path;
    std::string name;
};

// The text lines of an SRT subtitle file, each followed by "\n": cue numbers (whole unsigned
// 32-bit numbers, an optional "+"), time lines and blank lines dropped.
std::string srt_text(std::string_view srt);

// "{doc stem}.전사.{rec stem}.md", then " (2)" … " (999)", then ".overflow.md"; any directory
// entry counts as taken (a dangling link too). None when even the overflow name is taken.
std::optional<std::filesystem::path> free_path(const std::filesystem::path& folder, std::string_view doc_stem,
                                               std::string_view rec_stem);

// Writes the recording's text beside the document. Errors: "the document to place beside is not a
// file", "the document has no folder", "the document has no name", "the recording has no name",
// "recording has no folder", "this recording has not been transcribed yet", "write failed: {}",
// "rename failed: {}".
Result<Placed> place_beside(std::string_view audio_path, std::string_view doc_path);

}  // namespace corvane::recordings

template <>
struct corvane::Record<corvane::recordings::Placed> {
    static constexpr std::string_view name = "Placed";
    static constexpr auto fields = std::tuple{
        field("path", &recordings::Placed::path),
        field("name", &recordings::Placed::name),
    };
};
