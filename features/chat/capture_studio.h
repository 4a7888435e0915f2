#pragma once
// The capture studio's state that the chat keeps: the prompt it suggests for the current capture
// (which agents read through the bridge), and the transcription of a dictated clip.
#include "core/result.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::chat {

namespace capture_studio_state {
// A copy of the suggested prompt, or nothing when none is set.
std::optional<std::string> get_suggested_prompt();
void set_suggested_prompt(std::string prompt);
void clear_suggested_prompt();
}  // namespace capture_studio_state

// ---- dictation ----

struct TranscribeJob {
    std::filesystem::path clip;
    std::optional<std::string> language;
    std::optional<std::string> quality;
    std::optional<std::string> prompt;
    uint64_t job_id = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
};

// The speech-to-text engine the transcription runs on. Until one is installed every
// transcription answers kNoSpeechToText.
class SpeechToText {
public:
    virtual ~SpeechToText() = default;
    // Transcribes the clip and answers the subtitle file (SRT or WebVTT) it wrote.
    virtual Result<std::filesystem::path> transcribe(const TranscribeJob& job) = 0;
};
void set_speech_to_text(std::shared_ptr<SpeechToText> engine);

inline constexpr std::string_view kNoSpeechToText =
    "capture_studio_transcribe_clip: speech-to-text is not available in this build";

// "dictation clip not found: {}" when the path is not a regular file. The job takes the next id
// of a process-wide counter and a cancel flag in the media-job registry for as long as it runs
// (transcribe::cancel with that id stops it); a failure thrown by the
// engine reads "dictation transcribe task panicked: {}". After a successful transcription the
// subtitle file and the clip are deleted; after a failed one (or a subtitle file that does not
// read, which answers "") the clip stays where it was.
Result<std::string> transcribe_clip(const std::string& clip_path, std::optional<std::string> language,
                                    std::optional<std::string> quality, std::optional<std::string> prompt);

// The spoken text of an SRT or WebVTT file: cue numbers, timings, the header and notes dropped,
// the cue lines joined with single spaces.
std::string subtitles_to_text(std::string_view subtitles);

}  // namespace corvane::chat
