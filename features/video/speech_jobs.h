#pragma once
// The editor's two speech jobs: subtitles for a video by the local whisper tool, and a speaker
// letter for every transcript segment the editor already has.
#include "features/stt/diarize.h"
#include "features/video/frame.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::video {

// One transcript segment as the editor sends it; only start and end matter for labelling.
struct SyncedSegment {
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<std::string> speaker;
};

struct DiarizeRequest {
    std::string source_path;
    std::vector<SyncedSegment> segments;
    std::optional<std::uint32_t> num_speakers;  // handed to the diarizer
    std::optional<float> threshold;             // the diarizer's clustering threshold
};

// One entry per request segment, in request order: "A", "B", … or null.
struct DiarizeResult {
    std::vector<std::optional<std::string>> speakers;
    std::uint32_t count = 0;  // distinct speakers that received a letter
};

// A segment takes the turn it overlaps most (the earlier turn wins a tie); one that overlaps
// none takes the turn whose midpoint is nearest to its own (again the earlier on a tie). The
// assigned speaker ids, sorted ascending, become "A", "B", …; the 26th and every later one "Z".
DiarizeResult assign_speakers(const std::vector<SyncedSegment>& segments, const std::vector<transcribe::DiarTurn>& turns);

// Who spoke when in a media file; the default is the speech-to-text module's diarizer.
using Diarizer = std::function<Result<std::vector<transcribe::DiarTurn>>(
    const std::filesystem::path& media, std::optional<std::uint32_t> speakers, std::optional<float> threshold,
    CancelFlag cancel, std::uint64_t job_id, SinkPtr sink)>;
const Diarizer& system_diarizer();

// "no transcript segments to label" for an empty list, before the diarizer starts or anything is
// sent; otherwise the diarizer's turns assigned to the segments, or its error unchanged.
Result<DiarizeResult> run_diarize(const DiarizeRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                  const SinkPtr& sink, const Diarizer& diarizer = system_diarizer());

}  // namespace corvane::video
