#pragma once
// The frame every media job command shares, for the files that register them: the arguments
// are read first (a bad one is the dispatcher's error and nothing else happens), then the
// cancel flag is registered, the worker runs, the flag is cleared and the worker's answer goes
// back. A worker that throws is answered with the command's own text.
#include "core/json.h"
#include "core/result.h"
#include "features/command_write/command_write.h"
#include "features/stt/cancels.h"
#include "features/stt/progress.h"
#include "platform/commands/command_table.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane::video {

// `worker(flag, sink)` answers Result<std::string> (a path, sent as a JSON string) or
// Result<ordered_json>.
template <class Worker>
Result<ordered_json> run_job(std::uint64_t job_id, const commands::CallContext& context, std::string_view panic_text,
                             Worker&& worker) {
    using Answer = std::invoke_result_t<Worker, const transcribe::CancelFlag&, const transcribe::SinkPtr&>;
    transcribe::CancelFlag flag = transcribe::register_cancel(job_id);
    transcribe::SinkPtr sink = std::make_shared<command_write::WindowEventSink>(context.app);
    Answer result = fail("");
    try {
        result = worker(flag, sink);
    } catch (const std::exception& e) {
        result = fail("{}", fmt::format(fmt::runtime(panic_text), e.what()));
    } catch (...) {
        result = fail("{}", fmt::format(fmt::runtime(panic_text), "unknown failure"));
    }
    transcribe::clear_cancel(job_id);
    if (!result) return Failure(std::move(result).error());
    return ordered_json(std::move(*result));
}

}  // namespace corvane::video
