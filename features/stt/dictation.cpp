/*
 * Adapts the general transcription run to the chat feature's speech-to-text interface: a dictation
 * job's fields are copied into a request, and the run's resulting path, or its error, is handed
 * back.
 */
#include "features/stt/dictation.h"

#include "features/dispatch/dispatch.h"
#include "features/stt/transcribe.h"
#include "features/stt/whisper_model.h"

namespace corvane::transcribe {

namespace {

class DictationEngine final : public chat::SpeechToText {
public:
    Result<std::filesystem::path> transcribe(const chat::TranscribeJob& job) override {
        VideoTranscribeRequest req;
        req.input_path = job.clip.string();
        req.language = job.language;
        // The job names a quality, not a model, so it is resolved here on each call. The engine
        // itself holds no state between jobs.
        req.model = resolve_whisper_model(job.quality);
        req.prompt = job.prompt;
        auto srt = TRY(run_transcribe(req, job.cancel, job.job_id, std::make_shared<dispatch::NoopSink>()));
        return std::filesystem::path(srt);
    }
};

}  // namespace

std::shared_ptr<chat::SpeechToText> make_dictation_engine() { return std::make_shared<DictationEngine>(); }

}  // namespace corvane::transcribe
