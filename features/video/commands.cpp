#include "features/video/commands.h"

#include "features/command_write/command_write.h"
#include "features/stt/cancels.h"
#include "features/video/frame.h"
#include "features/video/job_command.h"
#include "features/video/jobs.h"
#include "features/video/records.h"
#include "features/video/render_commands.h"
#include "platform/commands/command_table.h"

#include <fmt/format.h>

#include <exception>

namespace corvane::video {

using commands::Args;
using commands::CallContext;
using commands::CommandTable;

void register_commands(CommandTable& table) {
    // Any long media job by its id, the speech-to-text module's transcriptions included; an id
    // no job holds changes nothing.
    table.sync("video_edit_cancel", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        transcribe::cancel(job_id);
        return nullptr;
    });

    table.sync("recipe_load", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto source = TRY(args.get<std::string>("source"));
        auto recipe = recipe_load(source);
        if (!recipe) return nullptr;
        return to_json(*recipe);
    });
    table.sync("recipe_save", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto source = TRY(args.get<std::string>("source"));
        auto recipe = TRY(args.get<EditRecipe>("recipe"));
        TRY(recipe_save(source, recipe));
        return nullptr;
    });

    table.blocking("video_cut", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<VideoCutRequest>("req"));
        return run_job(job_id, context, "video-cut task panicked: {}", [&](const CancelFlag& flag, const SinkPtr& sink) {
            return run_video_cut(req, flag, job_id, sink);
        });
    });
    table.blocking("video_compose", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto source = TRY(args.get<std::string>("source"));
        auto recipe = TRY(args.get<EditRecipe>("recipe"));
        return run_job(job_id, context, "compose task panicked: {}", [&](const CancelFlag& flag, const SinkPtr& sink) {
            return run_compose(source, recipe, flag, job_id, sink);
        });
    });
    table.blocking("video_autoclean", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<VideoAutocleanRequest>("req"));
        return run_job(job_id, context, "video-edit task panicked: {}",
                       [&](const CancelFlag& flag, const SinkPtr& sink) { return run_autoclean(req, flag, job_id, sink); });
    });
    table.blocking("moviepy_render", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<MoviePyRenderRequest>("req"));
        return run_job(job_id, context, "moviepy task panicked: {}", [&](const CancelFlag& flag, const SinkPtr& sink) {
            return run_moviepy_render(req, flag, job_id, sink);
        });
    });

    // The checks never fail: a failed lookup reads as "not installed".
    table.blocking("auto_editor_available", [](const Args&, const CallContext&) -> Result<ordered_json> {
        try {
            return ordered_json(system_tools().which("auto-editor").has_value());
        } catch (const std::exception&) {
            return ordered_json(false);
        }
    });
    table.blocking("whisper_available", [](const Args&, const CallContext&) -> Result<ordered_json> {
        try {
            auto name = whisper_tool_name();
            if (!name) return nullptr;
            return ordered_json(*name);
        } catch (const std::exception&) {
            return nullptr;
        }
    });

    register_narration_commands(table);
    register_render_commands(table);
}

}  // namespace corvane::video
