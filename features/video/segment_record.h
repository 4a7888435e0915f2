#pragma once
// The field list of a transcript segment, read by the speaker labels and by the dub, for the
// module's own sources only.
#include "core/json_record.h"
#include "features/video/speech_jobs.h"

namespace corvane {

template <>
struct Record<video::SyncedSegment> {
    static constexpr std::string_view name = "SyncedSegment";
    static constexpr auto fields = std::tuple{
        field("start", &video::SyncedSegment::start, required),
        field("end", &video::SyncedSegment::end, required),
        field("text", &video::SyncedSegment::text, required),
        field("speaker", &video::SyncedSegment::speaker),
    };
};

}  // namespace corvane
