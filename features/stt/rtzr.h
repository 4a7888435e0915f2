#pragma once
// Cloud speech-to-text through ReturnZero, for Korean recordings: the audio file goes up, the
// service's utterances come back and are written as an SRT file beside the audio, the same file
// local transcription writes. Two routes reach the service: directly with the user's own client
// key (authenticate, submit, poll), or through the managed transcription service in one request
// that answers the finished job and may report its quota used up.
//
// No key, token or credential ever appears in a progress line, an error text or a log.
#include "core/json.h"
#include "core/result.h"
#include "features/stt/cancels.h"
#include "features/stt/progress.h"
#include "features/stt/transcribe.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rtzr {

// The service's public API, including its version path, without a trailing "/".
inline constexpr std::string_view kDefaultApiBase = "https://openapi.vito.ai/v1";

// The request header that carries the user's service credential to the managed routes (the
// managed diarization sends the same one). Its value is never logged or shown.
inline constexpr std::string_view kServiceCredentialHeader = "X-Corvane-Credential";

// Time limits: each direct request, the whole direct job (checked before each wait), the one
// managed request; and the wait between two polls.
inline constexpr std::chrono::seconds kRequestLimit{120};
inline constexpr std::chrono::seconds kJobLimit{1800};
inline constexpr std::chrono::seconds kManagedLimit{1920};
inline constexpr std::chrono::milliseconds kPollInterval{4000};

struct ClientKey {
    std::string client_id;
    std::string client_secret;
};

// CORVANE_RTZR_KEY, else ~/.corvane/rtzr.token, as "client_id:client_secret". Read anew on
// every call.
std::optional<ClientKey> rtzr_key();
// CORVANE_RTZR_PROXY trimmed, every trailing "/" removed; nothing when that leaves nothing.
std::optional<std::string> rtzr_proxy();
// A client key or a managed base address exists (the key is looked up first).
bool is_configured();

// Transcribes req.input_path (language and prompt used; model and word timestamps ignored) and
// answers the path of the SRT file written beside it. The managed route wins when both routes
// are configured. Blocking: it waits on the network and between polls.
Result<std::string> rtzr_transcribe(const transcribe::VideoTranscribeRequest& req, transcribe::CancelFlag cancel,
                                    std::uint64_t job_id, transcribe::SinkPtr sink);

// ---- the pieces, open for tests ----

// The key rule over the two sources: the first of them that is non-empty after trimming is
// split at its first colon, and both halves must be non-empty after trimming. An environment
// value without a usable colon means no key even when the file holds one.
std::optional<ClientKey> key_from(const std::optional<std::string>& environment,
                                  const std::optional<std::string>& file_text);
// The managed base address rule over the environment value.
std::optional<std::string> proxy_from(const std::optional<std::string>& environment);

// The prompt split at newlines and commas, each piece trimmed, kept when non-empty and at most
// 40 characters long; the first 100 kept.
std::vector<std::string> keywords_from(const std::optional<std::string>& prompt);
// The transcription settings as compact JSON, keys in alphabetical order.
std::string config_json(const std::optional<std::string>& language, const std::optional<std::string>& prompt);

// Milliseconds as an SRT time "HH:MM:SS,mmm", the hours not limited to two digits; a negative
// time is written as 0.
std::string srt_time(std::int64_t ms);
// The SRT text of the service's utterances: one cue per utterance with text, numbered from 1.
std::string srt_from_utterances(const json& utterances);

// The quota message for a 402 answer's body (its text; unreadable counts as empty):
// "QUOTA_SHORT: {minutes} min left", the remaining seconds in whole minutes, halves away from
// zero.
std::string quota_message(std::string_view body);

// Where a transcription goes and how long it may take. From the environment in production;
// tests point it at a loopback fake and shorten the waits.
struct Settings {
    std::string api_base = std::string(kDefaultApiBase);
    std::optional<std::string> proxy;
    std::optional<ClientKey> key;
    std::string credential;  // the user's service credential for the managed route; may be empty
    std::chrono::milliseconds poll_interval = kPollInterval;
    std::chrono::milliseconds request_limit = kRequestLimit;
    std::chrono::milliseconds job_limit = kJobLimit;
    std::chrono::milliseconds managed_limit = kManagedLimit;
};

// CORVANE_RTZR_API_BASE (trimmed, trailing "/" removed; the default when unset or empty), the
// managed base address, the client key and the service credential.
Settings settings_from_environment();

// The user's service credential for the managed routes, trimmed; empty while the application
// holds none.
std::string service_credential();

Result<std::string> transcribe_with(const Settings& settings, const transcribe::VideoTranscribeRequest& req,
                                    const transcribe::CancelFlag& cancel, std::uint64_t job_id,
                                    command_write::ProgressSink& sink);

}  // namespace corvane::rtzr
