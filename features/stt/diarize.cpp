/*
 * Finds the speaker turns of a recording by reducing it to a WAV file and handing that to one of
 * three diarizers. The environment decides the route; the two remote ones return directly, while
 * both local cases leave the switch and continue to diarize_local_wav. One deadline and one cancel
 * flag run through all the steps.
 */
#include "features/stt/diarize.h"

#include "core/text.h"
#include "features/stt/diarize_local.h"
#include "features/stt/diarize_remote.h"
#include "features/stt/rtzr.h"
#include "features/stt/transcribe.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

namespace corvane::transcribe {

namespace fs = std::filesystem;

namespace {

// One limit for the extraction and whichever route follows it.
constexpr std::chrono::seconds kDiarizeLimit{1800};

}  // namespace

Result<std::vector<DiarTurn>> diarize_media_to_turns(const fs::path& media, std::optional<std::uint32_t> speakers,
                                                     std::optional<float> threshold, CancelFlag cancel,
                                                     std::uint64_t job_id, SinkPtr sink) {
    auto progress = [&sink, job_id](std::string_view line) {
        if (sink) emit_progress(*sink, job_id, line);
    };
    // Fixed before the extraction, so an extraction of 5 minutes leaves the diarizer 25.
    const auto deadline = std::chrono::steady_clock::now() + kDiarizeLimit;
    // input owns the work folder and wav refers into it, so input must live until the chosen route
    // has returned.
    auto input = TRY(prepare_diarize_input(media, job_id, cancel, deadline));
    const fs::path& wav = input.wav;

    // Read anew on every call: there is no stored setting to go stale.
    const RouteChoice route = choose_route(route_inputs_from_environment());
    switch (route.route) {
        case DiarizeRoute::Managed:
            progress(fmt::format("Detecting speakers via managed pyannoteAI ({})…", route.model));
            return diarize_via_proxy(route.base, wav, route.model, speakers, rtzr::service_credential(), cancel,
                                     deadline);
        case DiarizeRoute::Pyannote: {
            progress(fmt::format("Detecting speakers via pyannoteAI ({})…", route.model));
            PyannoteSettings settings;
            settings.api_base = pyannote_api_base();
            settings.job_id = job_id;
            return diarize_via_pyannote(settings, wav, route.token, route.model, cancel, deadline);
        }
        case DiarizeRoute::LocalFallback: progress(kPyannoteFallbackLine); break;
        case DiarizeRoute::Local: break;
    }
    std::optional<std::int64_t> count;
    if (speakers) count = *speakers;
    // Through the float's shortest text, so 0.3 reaches the script as 0.3, not 0.30000001….
    std::optional<double> cut;
    // A direct cast to double would keep the float's rounding error and show its extra digits.
    if (threshold) cut = std::stod(fmt::format("{}", *threshold));
    // The last use of cancel and sink, so both are moved; the progress lambda refers to sink and
    // must not be called afterwards.
    return diarize_local_wav(wav, input.work->path(), count, cut, std::move(cancel), deadline, job_id, std::move(sink));
}

}  // namespace corvane::transcribe
