/*
 * Packs the job id and the line into an insertion-ordered object and hands it to the sink.
 */
#include "features/stt/progress.h"

namespace corvane::transcribe {

void emit_progress(command_write::ProgressSink& sink, std::uint64_t job_id, std::string_view line) {
    ordered_json payload = ordered_json::object();
    payload["jobId"] = job_id;
    payload["line"] = std::string(line);
    sink.emit(kProgressEvent, payload);
}

}  // namespace corvane::transcribe
