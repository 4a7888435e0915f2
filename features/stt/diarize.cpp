#include "features/stt/diarize.h"

namespace corvane::transcribe {

Result<std::vector<DiarTurn>> diarize_media_to_turns(const std::filesystem::path&, std::optional<std::uint32_t>,
                                                     std::optional<float>, CancelFlag, std::uint64_t, SinkPtr) {
    return fail("speaker diarization: not available in this build");
}

}  // namespace corvane::transcribe
