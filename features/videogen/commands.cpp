/*
 * Binds the page's command names to the video generation functions and converts between their
 * arguments, records and JSON. The sync commands return their result directly, and a missing or
 * unreadable argument ends them early through TRY. The async ones answer through a callback that
 * may run after the handler has returned, so they check arguments by hand and copy what the
 * callback needs. Long runs share one pattern: register a cancel flag under the job id, start,
 * then clear the flag before answering.
 */
#include "features/videogen/commands.h"

#include "features/videogen/media.h"
#include "features/videogen/protocols.h"
#include "features/videogen/queue.h"
#include "features/videogen/registries.h"

#include "core/runtime.h"

namespace corvane::videogen {

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.sync("video_providers_status", [](const Args&, const CallContext&) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& info : providers()) out.push_back(write_record(info));
        return out;
    });

    table.sync("video_provider_connect", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto provider = TRY(args.get<std::string>("provider"));
        auto key = TRY(args.get<std::string>("apiKey"));
        // Both arguments have been read by now, so a missing key fails before anything is
        // connected.
        return ordered_json(TRY(video_provider_connect(provider, key)));
    });

    table.sync("video_gen_cancel", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        // The answer is null whatever happens: the caller is not told whether a job with this id
        // was running.
        video_gen_cancel(TRY(args.get<std::uint64_t>("jobId")));
        return ordered_json(nullptr);
    });

    table.sync("video_queue_enqueue", [](const Args& args, const CallContext& call) -> Result<ordered_json> {
        auto label = TRY(args.get<std::string>("label"));
        auto price = TRY(args.get<std::string>("price"));
        auto request = TRY(args.get<VideoGenRequest>("req"));
        return ordered_json(queue_enqueue(call.app, label, price, request));
    });

    table.sync("video_queue_status", [](const Args&, const CallContext&) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        // The array keeps the order in which queue_status lists the jobs.
        for (const auto& job : queue_status()) out.push_back(write_record(job));
        return out;
    });

    table.sync("video_queue_clear_done", [](const Args&, const CallContext& call) -> Result<ordered_json> {
        queue_clear_done(call.app);
        return ordered_json(nullptr);
    });

    table.sync("video_queue_resume", [](const Args& args, const CallContext& call) -> Result<ordered_json> {
        queue_resume(call.app, TRY(args.get<std::string>("cwd")));
        return ordered_json(nullptr);
    });

    table.async("video_queue_cancel", [](const Args& args, const CallContext& call, commands::Answer answer) {
        auto id = args.get<std::uint64_t>("jobId");
        // An async handler has no return value to carry an error, so a bad argument is sent
        // through the answer, and the return keeps the rest from running.
        if (!id) return answer(Failure(id.error()));
        // The answer waits for queue_cancel to call back, which is why this command is async while
        // video_gen_cancel is not.
        queue_cancel(call.app, *id, [answer] { answer(ordered_json(nullptr)); });
    });

    table.async("video_generate", [](const Args& args, const CallContext& call, commands::Answer answer) {
        auto id = args.get<std::uint64_t>("jobId");
        if (!id) return answer(Failure(id.error()));
        auto request = args.get<VideoGenRequest>("req");
        if (!request) return answer(Failure(request.error()));
        std::uint64_t job_id = *id;
        // Registered before the run starts, so that a cancel sent right after the start finds the
        // flag under this id.
        auto flag = register_cancel(job_id);
        dispatch_video(call.app, job_id, *request, flag, [answer, job_id](Result<std::string> result) {
            // Both entries go before the result is looked at, so success, failure and cancel alike
            // release the id, and they are gone by the time the page hears the answer.
            clear_cancel(job_id);
            clear_handle(job_id);
            if (!result) return answer(Failure(result.error()));
            answer(ordered_json(*result));
        });
    });

    table.sync("image_data_url", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        // The inner TRY covers a missing path, the outer one a file that cannot be read.
        return ordered_json(TRY(image_data_url(TRY(args.get<std::string>("path")))));
    });

    table.async("video_frame_data_url", [](const Args& args, const CallContext&, commands::Answer answer) {
        auto source = args.get<std::string>("sourcePath");
        if (!source) return answer(Failure(source.error()));
        auto at = args.get<double>("atSecs");
        if (!at) return answer(Failure(at.error()));
        // Grabbing a frame waits for outside programs, so it runs on the blocking pool. Source and
        // time are captured as copies because the task can outlive the handler and its arguments.
        runtime().spawn_blocking([answer, source = *source, at = *at] {
            auto preview = video_frame_data_url(source, at);
            if (!preview) return answer(Failure(preview.error()));
            answer(write_record(*preview));
        });
    });

    // The local encodes answer to "video_gen_cancel" with their job id while they run.
    table.async("stage_mood", [](const Args& args, const CallContext& call, commands::Answer answer) {
        auto id = args.get<std::uint64_t>("jobId");
        if (!id) return answer(Failure(id.error()));
        auto request = args.get<StageMoodRequest>("req");
        if (!request) return answer(Failure(request.error()));
        std::uint64_t job_id = *id;
        // register_cancel is evaluated as an argument, so the flag exists before stage_mood
        // begins.
        stage_mood(call.app, job_id, *request, register_cancel(job_id), [answer, job_id](Result<std::string> result) {
            clear_cancel(job_id);
            if (!result) return answer(Failure(result.error()));
            answer(ordered_json(*result));
        });
    });

    table.async("video_remove_bg", [](const Args& args, const CallContext& call, commands::Answer answer) {
        auto id = args.get<std::uint64_t>("jobId");
        if (!id) return answer(Failure(id.error()));
        auto request = args.get<RemoveBgRequest>("req");
        if (!request) return answer(Failure(request.error()));
        std::uint64_t job_id = *id;
        // Arguments are checked before this call, so a refused request never leaves a flag
        // registered under its job id.
        video_remove_bg(call.app, job_id, *request, register_cancel(job_id),
                        [answer, job_id](Result<std::string> result) {
                            clear_cancel(job_id);
                            if (!result) return answer(Failure(result.error()));
                            answer(ordered_json(*result));
                        });
    });
}

}  // namespace corvane::videogen
