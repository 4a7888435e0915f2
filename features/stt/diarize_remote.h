#pragma once
// Speaker diarization by outside services: the pyannoteAI API (upload, submit, poll) and the
// managed diarization service (one multipart request answering the finished job), plus the rule
// that picks, on every call, between them and the local diarizer.
//
// No token or credential ever appears in a progress line, an error text or a log.
#include "core/json.h"
#include "core/result.h"
#include "features/stt/cancels.h"
#include "features/stt/diarize.h"
#include "features/stt/transcribe.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::transcribe {

// The pyannoteAI API, version path included, without a trailing "/".
inline constexpr std::string_view kDefaultPyannoteApiBase = "https://api.pyannote.ai/v1";
inline constexpr std::string_view kDefaultPyannoteModel = "precision-2";

// The first sentence is what the job strip recognises; the second tells how to reach a service.
inline constexpr std::string_view kPyannoteFallbackLine =
    "pyannoteAI requested but unreachable here — using local speaker detection instead. To use the "
    "managed service set CORVANE_RTZR_PROXY to its address; for pyannoteAI directly put your token in "
    "~/.corvane/pyannote.token (a token from CORVANE_PYANNOTE_TOKEN needs CORVANE_PYANNOTE_DIRECT=1).";

// Time limits: each pyannoteAI request, the wait between two job polls, and what the managed
// request gets on top of the time left.
inline constexpr std::chrono::seconds kPyannoteRequestLimit{120};
inline constexpr std::chrono::milliseconds kPyannotePoll{3000};
inline constexpr std::chrono::seconds kProxyMinimum{60};
inline constexpr std::chrono::seconds kProxyExtra{120};

enum class DiarizeRoute {
    Local,          // the pyannoteAI family was not asked for
    Managed,        // the managed service at `base`
    Pyannote,       // the pyannoteAI API with `token`
    LocalFallback,  // asked for, but no usable way there: the fallback line, then local
};

// What the route depends on, as read from the environment (raw values) and the token lookup.
struct RouteInputs {
    std::optional<std::string> proxy;    // CORVANE_RTZR_PROXY
    std::optional<std::string> backend;  // CORVANE_DIARIZE_BACKEND
    std::optional<std::string> direct;   // CORVANE_PYANNOTE_DIRECT
    std::optional<std::string> model;    // CORVANE_PYANNOTE_MODEL
    std::optional<PyannoteToken> token;
};

struct RouteChoice {
    DiarizeRoute route = DiarizeRoute::Local;
    std::string model;  // the model name for either service
    std::string base;   // Managed: the base address, trimmed, no trailing "/"
    std::string token;  // Pyannote: the token for the bearer header
};

// The route rule: the family is wanted for a non-blank proxy value or a back-end choice of
// "pyannote" / "pyannoteAI" (any case); a token alone does not ask for it. Then the managed
// service when the proxy has an address left after trimming and removing trailing "/", else
// pyannoteAI with a token from the file, or from the environment when the direct switch is
// exactly "1", "true" or "yes" (after trimming); else the fallback.
RouteChoice choose_route(const RouteInputs& inputs);

// The inputs as they are now.
RouteInputs route_inputs_from_environment();

// CORVANE_PYANNOTE_API_BASE (trimmed, trailing "/" removed), else the published address.
std::string pyannote_api_base();

// The job object's "output"."diarization" turns: elements without a numeric "start" and "end"
// and a string "speaker" skipped; labels numbered 0, 1, … by first appearance; sorted by start,
// equal starts kept in array order. "pyannote: no diarization in output" when there is no such
// array.
Result<std::vector<DiarTurn>> parse_pyannote_turns(const json& job);

// The key the upload is filed under: "media://corvane-{pid}-{job}-{stem}" ("rec" for a stem
// that is not UTF-8). The job id keeps two diarizations of one process apart.
std::string pyannote_media_key(const std::filesystem::path& wav, std::uint64_t job_id);

// Where pyannoteAI is and how often a job is asked for; tests shorten the poll.
struct PyannoteSettings {
    std::string api_base = std::string(kDefaultPyannoteApiBase);
    std::uint64_t job_id = 0;
    std::chrono::milliseconds poll_interval = kPyannotePoll;
    std::chrono::milliseconds request_limit = kPyannoteRequestLimit;
};

// Uploads `wav` and diarizes it: POST {base}/media/input, PUT to the presigned address (no
// bearer), POST {base}/diarize, then GET {base}/jobs/{id} every poll interval until a final
// status (compared lower-cased) or the deadline ("pyannote diarize timed out"). The cancel
// flag is looked at before and after each wait.
Result<std::vector<DiarTurn>> diarize_via_pyannote(const PyannoteSettings& settings, const std::filesystem::path& wav,
                                                   std::string_view token, std::string_view model,
                                                   const CancelFlag& cancel,
                                                   std::chrono::steady_clock::time_point deadline);

// One multipart POST to {base}/v1/diarize: "model", the file part "file", and "num_speakers"
// only when `speakers` is given; `credential` goes in the managed routes' credential header.
// The cancel flag is looked at only before the request.
Result<std::vector<DiarTurn>> diarize_via_proxy(std::string_view base, const std::filesystem::path& wav,
                                                std::string_view model, std::optional<std::uint32_t> speakers,
                                                std::string_view credential, const CancelFlag& cancel,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::transcribe
