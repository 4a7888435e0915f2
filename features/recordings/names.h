#pragma once
// How the recordings library reads the names of memos and notes: the recording time and label
// that a memo's name carries, the label and time of a typed note, the key that ties a memo to
// the document beside it, and the label an imported file gets from its own name.
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::recordings {

// The time and label of a memo's stem (its file name without the last extension). The first 16
// bytes are "YYYY-MM-DD_HH-MM" in local wall-clock time; the label follows, after an optional
// "_". A stem of 16 bytes or fewer is all time and has the empty label. A cut at byte 16 that
// would fall inside a character gives the whole stem as the label and no time.
struct MemoName {
    std::uint64_t created_at_ms = 0;  // 0 when the time does not parse or is no single instant
    std::string label;
};
MemoName split_memo_stem(std::string_view stem);

// "%Y-%m-%d_%H-%M" read as local wall-clock time, to Unix milliseconds; 0 when the text does not
// match the pattern whole, names no real date, or falls in an hour that a daylight-saving change
// skips or repeats (such a time names no single instant).
std::uint64_t local_minute_ms(std::string_view text);

// A typed note's stem (the name without ".txt"): "{label}-{digits}" gives the label and the
// digits as Unix milliseconds (0 when they do not fit 64 bits); anything else is all label.
struct NoteName {
    std::uint64_t created_at_ms = 0;
    std::string label;
};
NoteName split_note_stem(std::string_view stem);

// The library's label of a memo file name: ".m4a" (exactly) dropped, then everything from byte
// 16 with one leading "_" dropped, in NFC; empty for a name of 16 bytes or fewer, or a cut inside
// a character. Other extensions stay part of the label ("…_talk.mp3" is "talk.mp3").
std::string library_label(std::string_view filename);

// The key a document's name gives for matching memos to it: the part before the last "." (the
// whole name without one) filtered the way memo labels are (letters, digits, "-", "_", at most
// 40 kept), in NFC.
std::string source_key(std::string_view document_name);

// An imported file's label from its stem: control characters and \ / : * ? " < > | become
// spaces, runs of white space one space (none at either end), at most 60 characters, NFC.
std::string sanitize_import_label(std::string_view stem);

// The bytes of a file made from a recording (its transcript, minutes, summary, subtitles),
// never through a link: a memo folder that arrived with a checkout or a copy may carry a
// sidecar name linked to a file elsewhere, and what the library reads from a workspace stays
// that workspace's own. A link reads as an error, like a file that is missing.
Result<std::string> read_sidecar(const std::filesystem::path& path);

}  // namespace corvane::recordings
