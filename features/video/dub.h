#pragma once
// A dub of a whole transcript: its segments merged into lines, each line spoken (system voice,
// or one XTTS batch of cloned voices), fitted to its time slot and placed at its start on one
// track, which becomes an AAC file beside the source or the only sound of a copy of the video.
#include "features/video/frame.h"
#include "features/video/speech_jobs.h"  // SyncedSegment: a transcript segment, also a merged line

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::video {

struct SpeakerVoice {
    std::string speaker;
    std::optional<std::string> reference_path;
    std::optional<std::string> voice;
};

struct NarrateSyncedRequest {
    std::vector<SyncedSegment> segments;
    std::string engine;  // "clone", or anything else for the system voice
    std::optional<std::string> voice;
    std::optional<std::string> reference_path;
    std::optional<std::string> language;
    std::string source_path;
    std::optional<std::string> mux_into;
    std::vector<SpeakerVoice> speaker_voices;
};
Result<NarrateSyncedRequest> read_narrate_synced_request(const json& value);

// The clone batch's job file (spec.json): the language, the default reference and one entry per line.
struct XttsLine {
    std::string text;
    std::string out_path;
    std::optional<std::string> speaker_wav;
};
struct XttsSpec {
    std::string language;
    std::optional<std::string> speaker_wav;
    std::vector<XttsLine> segments;
};
std::string dump_xtts_spec(const XttsSpec& spec);

// The batch script carried by the program, written out for every clone batch.
std::string_view xtts_synth_script();

// Blank segments vanish; a segment joins the previous line (one space between, the end moved)
// when the speakers are equal and the previous line is shorter than 0.8 s or the gap is under
// 0.2 s (an overlap counts).
std::vector<SyncedSegment> merge_dub_lines(const std::vector<SyncedSegment>& segments);

// The voice of a line: the first entry of its speaker when that entry names one, else the
// request's. `clone` picks the reference instead of the system voice.
std::optional<std::string> line_voice(const NarrateSyncedRequest& req, const SyncedSegment& line, bool clone);

// The tempo that fits a clip of `duration` seconds to `slot` (at least 0.1 s), clamped to
// 0.5–2.0; none when the clip is used as it is (within 2 %, or no positive duration).
std::optional<double> fit_tempo(double duration, double slot);
// The silence trim of a spoken line.
inline constexpr std::string_view kTrimFilter =
    "silenceremove=start_periods=1:start_threshold=-40dB:start_silence=0.04,areverse,"
    "silenceremove=start_periods=1:start_threshold=-40dB:start_silence=0.04,areverse";

// Mixes at most this many clips in one ffmpeg run, so that a long dub never runs out of open
// files.
inline constexpr std::size_t kMixInputs = 50;

// The sample layout of a PCM WAV file and where its samples lie.
struct WavInfo {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t frames() const { return channels && bits ? data_bytes / (channels * (bits / 8u)) : 0; }
    double seconds() const { return rate ? double(frames()) / rate : 0; }
    bool same_layout(const WavInfo& other) const {
        return channels == other.channels && rate == other.rate && bits == other.bits;
    }
};
// The header of an integer PCM WAV file; none for anything else.
std::optional<WavInfo> read_wav_info(const std::filesystem::path& path);

struct PlacedClip {
    std::filesystem::path file;
    double start = 0;  // seconds; a negative start plays at 0
};
// Builds the track: every clip starts at its start (whole milliseconds), clips that overlap are
// summed (never scaled down), silence elsewhere. Overlapping runs are mixed by ffmpeg at most
// kMixInputs at a time and everything is joined in order, so the work grows with the track's
// length rather than with lines × length. `scratch` holds the mixes.
Result<void> assemble_track(const std::vector<PlacedClip>& clips, const std::filesystem::path& output,
                            const std::filesystem::path& scratch, const std::string& ffmpeg, const CancelFlag& cancel,
                            std::chrono::steady_clock::time_point deadline);

// Speaks every line into `outputs[i]` (seg<i>.wav in `folder`), with per-line "SYNTH i/n".
Result<void> synthesize_dub_lines(const NarrateSyncedRequest& req, const std::vector<SyncedSegment>& lines,
                                  const std::filesystem::path& folder, const std::vector<std::filesystem::path>& outputs,
                                  const std::string& ffmpeg, const CancelFlag& cancel,
                                  std::chrono::steady_clock::time_point deadline, std::uint64_t job_id,
                                  const SinkPtr& sink, const Tools& tools = system_tools());

// The whole dub in a private working folder that goes on every way out. Progress
// "Synthesizing {n} lines…", the lines' own, "Fitting to the timeline…". One deadline `limit`
// from the start holds every voice run, the batch and every ffmpeg step.
Result<std::string> run_narrate_synced(const NarrateSyncedRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                       const SinkPtr& sink, const Tools& tools = system_tools(),
                                       std::chrono::seconds limit = kJobLimit);

}  // namespace corvane::video
