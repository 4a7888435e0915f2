/*
 * Gives each transcript segment a speaker letter by comparing its times with the turns a diarizer
 * found. run_diarize gets the turns and passes them to assign_speakers, which picks a speaker id
 * per segment through speaker_of and then turns the ids into letters. Letters can only be given in
 * that second pass, because they depend on the sorted set of all ids in use.
 */
#include "features/video/speech_jobs.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace corvane::video {

using transcribe::DiarTurn;

namespace {

std::optional<std::int64_t> speaker_of(const SyncedSegment& segment, const std::vector<DiarTurn>& turns) {
    if (turns.empty()) return std::nullopt;
    const DiarTurn* best = nullptr;
    double best_overlap = 0;
    for (const auto& turn : turns) {
        // Segment 2 to 5 and turn 4 to 9 share 5 - 4 = 1 second. A gap would come out negative and
        // is raised to 0, so it never beats the initial best.
        double overlap = std::max(std::min(segment.end, turn.end) - std::max(segment.start, turn.start), 0.0);
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = &turn;
        }
    }
    if (best) return best->speaker;
    // Nothing overlaps: the nearest turn by midpoint, the first one on a tie.
    const double middle = (segment.start + segment.end) / 2;
    best = &turns.front();
    double best_distance = std::abs((best->start + best->end) / 2 - middle);
    for (const auto& turn : turns) {
        double distance = std::abs((turn.start + turn.end) / 2 - middle);
        if (distance < best_distance) {
            best_distance = distance;
            best = &turn;
        }
    }
    return best->speaker;
}

}  // namespace

DiarizeResult assign_speakers(const std::vector<SyncedSegment>& segments, const std::vector<DiarTurn>& turns) {
    std::vector<std::optional<std::int64_t>> ids;
    ids.reserve(segments.size());
    std::map<std::int64_t, std::size_t> numbers;  // ascending ids
    for (const auto& segment : segments) {
        ids.push_back(speaker_of(segment, turns));
        // Only speakers matched to a segment are entered, so one heard solely outside the
        // transcript takes no letter and isn't counted.
        if (ids.back()) numbers.emplace(*ids.back(), 0);
    }
    std::size_t next = 0;
    // The map iterates by ascending id, so letters follow the ids and not the order of speech: ids
    // 7, 2, 7 become B, A, B.
    for (auto& [id, number] : numbers) number = next++;

    DiarizeResult result;
    result.count = static_cast<std::uint32_t>(numbers.size());
    result.speakers.reserve(ids.size());
    for (const auto& id : ids) {
        if (!id) {
            result.speakers.emplace_back(std::nullopt);
            continue;
        }
        std::size_t number = std::min<std::size_t>(numbers.at(*id), 25);
        result.speakers.emplace_back(std::string(1, static_cast<char>('A' + number)));
    }
    return result;
}

const Diarizer& system_diarizer() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid as a default argument.
    static const Diarizer diarizer = [](const std::filesystem::path& media, std::optional<std::uint32_t> speakers,
                                        std::optional<float> threshold, CancelFlag cancel, std::uint64_t job_id,
                                        SinkPtr sink) {
        return transcribe::diarize_media_to_turns(media, speakers, threshold, std::move(cancel), job_id,
                                                  std::move(sink));
    };
    return diarizer;
}

Result<DiarizeResult> run_diarize(const DiarizeRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                  const SinkPtr& sink, const Diarizer& diarizer) {
    if (req.segments.empty()) return fail("no transcript segments to label");
    auto turns = TRY(diarizer(req.source_path, req.num_speakers, req.threshold, cancel, job_id, sink));
    return assign_speakers(req.segments, turns);
}

}  // namespace corvane::video
