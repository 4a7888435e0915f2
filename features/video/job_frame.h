#pragma once
// The command side of a media job, shared by the module's command files.
#include "features/command_write/command_write.h"
#include "features/stt/cancels.h"
#include "features/video/frame.h"
#include "platform/commands/command_table.h"

#include <fmt/format.h>

#include <exception>

namespace corvane::video {

// The frame every job command shares: the arguments are read first (a bad one is the
// dispatcher's error and nothing else happens), then the cancel flag is registered, the worker
// runs, the flag is cleared and the worker's answer goes back. A worker that throws is answered
// with the command's own text.
template <class Worker>
Result<ordered_json> run_job(std::uint64_t job_id, const commands::CallContext& context, std::string_view panic_text,
                             Worker&& worker) {
    CancelFlag flag = transcribe::register_cancel(job_id);
    SinkPtr sink = std::make_shared<command_write::WindowEventSink>(context.app);
    Result<std::string> result = fail("");
    try {
        result = worker(flag, sink);
    } catch (const std::exception& e) {
        result = fail("{}", fmt::format(fmt::runtime(panic_text), e.what()));
    } catch (...) {
        result = fail("{}", fmt::format(fmt::runtime(panic_text), "unknown failure"));
    }
    transcribe::clear_cancel(job_id);
    if (!result) return Failure(std::move(result).error());
    return ordered_json(*result);
}

}  // namespace corvane::video
