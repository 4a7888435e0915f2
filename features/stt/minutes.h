#pragma once
// Meeting minutes from a transcript and speaker turns: the SRT and word-timestamp readers, the
// clean-up of hallucinated repetitions, the assignment of text to speakers and the Markdown
// layouts of the minutes file. Pure functions over values; reading and writing files is the
// callers' business.
#include "features/stt/diarize.h"
#include "features/stt/sidecars.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::meeting_minutes {

using transcribe::DiarTurn;

// One SRT cue. The text is never empty, its white space is reduced and its repetitions
// collapsed; the end is not checked against the start.
struct TimedSegment {
    double start = 0.0;
    double end = 0.0;
    std::string text;

    bool operator==(const TimedSegment&) const = default;
};

// One word of whisper's word-timestamp output, its text exactly as given (usually with its own
// leading space); its trimmed form is never empty.
struct TimedWord {
    std::string word;
    double start = 0.0;
    double end = 0.0;

    bool operator==(const TimedWord&) const = default;
};

// One speaker turn of the minutes. `speaker` is the dense index (from 0); a turn has no end.
struct Turn {
    std::string text;
    std::uint64_t speaker = 0;
    double start = 0.0;

    bool operator==(const Turn&) const = default;
};

// "hh:mm:ss,mmm" (or "." before the milliseconds) in seconds. The part after the separator
// counts milliseconds, so "00:00:01.5" is 1.005 s; a time without that part is unreadable.
std::optional<double> parse_srt_time(std::string_view text);

// The cues of an SRT text in file order; blocks without a readable timing line or text are
// skipped, nothing is sorted or de-duplicated.
std::vector<TimedSegment> parse_srt(std::string_view srt);

// The words of whisper's JSON output ("segments"[]."words"[]) in file order; empty when the
// text is not JSON of that shape.
std::vector<TimedWord> parse_words_json(std::string_view text);

// Speech-to-text loops on silence ("thank you thank you thank you …"): a group of up to six
// tokens repeated four times or more back to back is kept once. Three copies stay. The tokens
// are joined by single spaces.
std::string collapse_repeats(std::string_view text);

// Speakers with less than 20 s of speech and fewer than 8 turns are usually the diarizer
// splitting one voice; their turns take the speaker of the nearest turn of a kept speaker. Order,
// length and times stay.
std::vector<DiarTurn> merge_tiny_speakers(std::vector<DiarTurn> turns);

// Raw speaker numbers replaced by their position among the distinct numbers, ascending.
std::vector<std::uint64_t> dense_speaker_indices(const std::vector<std::int64_t>& raw);

// Each segment goes to the turn that overlaps it most; consecutive segments of one speaker
// become one turn.
std::vector<Turn> align_and_merge(const std::vector<TimedSegment>& segments, const std::vector<DiarTurn>& turns);

// Each word goes to the turn holding its midpoint; runs shorter than 1.5 s join a neighbour, so
// a stray word does not make a turn of its own.
std::vector<Turn> align_words_and_merge(const std::vector<TimedWord>& words, const std::vector<DiarTurn>& turns);

// "07:05" below an hour, "1:02:03" from an hour on; the start is rounded to whole seconds,
// halves away from zero, and negative starts show as "00:00".
std::string time_stamp(double seconds);

// The minutes with speakers ("# 회의록", the source line, one header per turn).
std::string render_md(std::string_view source, const std::vector<Turn>& turns);

// The minutes of a transcript without speaker turns: one time-stamped line per cue.
std::string render_md_without_speakers(std::string_view source, const std::vector<TimedSegment>& segments);

}  // namespace corvane::meeting_minutes
