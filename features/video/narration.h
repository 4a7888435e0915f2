#pragma once
// Narration of a typed text: spoken by the system voice (espeak-ng here) or by a clone of the
// user's own voice (coqui TTS with XTTS-v2 in the managed "coqui-tts" environment), then either
// encoded as an AAC file beside the video or put into a copy of the video as its only sound.
#include "features/video/frame.h"

#include "core/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::video {

struct TtsNarrateRequest {
    std::string text;
    std::optional<std::string> voice;
    std::optional<std::uint32_t> rate;
    std::string source_path;
    std::optional<std::string> mux_into;
};
Result<TtsNarrateRequest> read_tts_narrate_request(const json& value);

struct TtsVoice {
    std::string name;    // what -v accepts ("en-us")
    std::string locale;  // "en_US"
};
ordered_json to_json(const std::vector<TtsVoice>& voices);

struct VoiceCloneRequest {
    std::string text;
    std::string reference_path;
    std::optional<std::string> language;
    std::string source_path;
    std::optional<std::string> mux_into;
};
Result<VoiceCloneRequest> read_voice_clone_request(const json& value);

// The system voice program and the texts that name it.
inline constexpr std::string_view kVoiceProgram = "espeak-ng";
inline constexpr std::string_view kVoiceMissingForNarration = "`espeak-ng` not found — install it for narration.";
inline constexpr std::string_view kVoiceMissing = "`espeak-ng` not found.";
inline constexpr std::string_view kCloneModel = "tts_models/multilingual/multi-dataset/xtts_v2";
inline constexpr std::string_view kCloneStarted = "Cloning your voice (first run downloads the XTTS model — minutes)…";
// The clone tool is asked this often whether it ended or should stop.
inline constexpr std::chrono::milliseconds kClonePoll{150};

// Runs a speech program (the voice clone, the dub's clone batch) to its end with its output lines
// as the job's progress. `name` names it in the errors ("failed to launch <name>: …", "<name>
// exited N"); `timed_out` is the error once `deadline` has passed; Cancel stops it.
Result<void> run_speech_program(const ProcessOptions& options, std::string_view name, std::string_view timed_out,
                                const CancelFlag& cancel, std::chrono::steady_clock::time_point deadline,
                                std::uint64_t job_id, const SinkPtr& sink);

// The voices of an `espeak-ng --voices` listing, in its order: a voice counts only when its
// language code has a region ("en-us" → locale "en_US"); the MBROLA voices, which need data
// Debian keeps apart, are left out.
std::vector<TtsVoice> parse_voice_list(std::string_view listing);
// The installed voices; empty when espeak-ng is missing or fails.
std::vector<TtsVoice> tts_voices_blocking(const Tools& tools = system_tools());

// espeak-ng's arguments after its executable: the text comes from a file (so a text beginning
// with "-" is never an option), the voice only when one is named, the rate whenever it is given.
std::vector<std::string> voice_arguments(const std::filesystem::path& text_file, const std::filesystem::path& wav,
                                         const std::optional<std::string>& voice, std::optional<std::uint32_t> rate);

// ffmpeg's arguments for a narration put into `target` (durations in seconds, 0 when unread):
// speeds a narration up to 2× longer than the picture, holds the last frame for a longer one,
// else muxes plainly. The target's own sound is always dropped.
std::vector<std::string> mux_arguments(const std::filesystem::path& target, const std::filesystem::path& narration,
                                       const std::filesystem::path& output, double video_seconds,
                                       double narration_seconds);

// Encodes the narration to "<stem>_narration.m4a" beside `source`, or muxes it into `mux_into`
// as "<stem>_narrated.<ext>"; "narration produced no output file" when ffmpeg leaves nothing.
// A failed run leaves no partial file under the new name.
Result<std::string> encode_or_mux_narration(const std::filesystem::path& narration, const std::filesystem::path& source,
                                            const std::optional<std::string>& mux_into, const std::string& ffmpeg,
                                            const CancelFlag& cancel, std::chrono::steady_clock::time_point deadline,
                                            const Tools& tools = system_tools());

// Speaks the text with espeak-ng in a private folder of the job and encodes or muxes it.
// Progress "Synthesizing voice…", "Encoding…". The voice run cannot be interrupted: a cancel
// takes effect when it ends.
// `limit` bounds the voice run and, afresh, the encode (kJobLimit; tests shorten it).
Result<std::string> run_tts_narrate(const TtsNarrateRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                    const SinkPtr& sink, const Tools& tools = system_tools(),
                                    std::chrono::seconds limit = kJobLimit);

// <home>/.corvane/venvs/coqui-tts/bin/tts when it is a regular file; never looked up on PATH.
std::optional<std::filesystem::path> coqui_tts_bin();
// <home>/.corvane/voices, neither made nor looked for; none without a home folder.
std::optional<std::string> voice_reference_dir();
// The clone tool is there and the environment's Python imports TTS.
bool voice_clone_available();

// The clone tool's arguments after its executable.
std::vector<std::string> clone_arguments(const std::string& text, const std::filesystem::path& reference_wav,
                                         const std::string& language, const std::filesystem::path& output);

// Converts the reference, runs the clone tool (every output line it writes is progress) and
// encodes or muxes its speech; one deadline `limit` from the start covers all three.
Result<std::string> run_voice_clone(const VoiceCloneRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                    const SinkPtr& sink, const Tools& tools = system_tools(),
                                    std::chrono::seconds limit = kJobLimit);

}  // namespace corvane::video
