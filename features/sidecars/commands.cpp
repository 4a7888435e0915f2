/*
 * Binds command names to the sidecar and frame functions. Each handler takes its named arguments,
 * passes them to one function and turns the outcome into JSON, with TRY handing the first error
 * back to the caller. The arguments are read before the work starts, so a missing one leaves the
 * disk untouched. The handlers keep no state between calls.
 */
#include "features/sidecars/frames.h"
#include "features/sidecars/sidecars.h"

#include "platform/commands/command_table.h"

#include <cstdint>
#include <vector>

namespace corvane::sidecars {

using commands::Args;
using commands::CallContext;
using commands::CommandTable;

namespace {

// The lambdas capture legacy_suffix as a view, so it must point to text that outlives them, as the
// string literals passed below do. A suffix built at run time would dangle.
void register_video_kind(CommandTable& table, const std::string& read_name, const std::string& write_name, Kind kind,
                         std::string_view legacy_suffix) {
    table.sync(read_name, [kind, legacy_suffix](const Args& args, const CallContext&) -> Result<json> {
        auto video = TRY(args.get<std::string>("videoPath"));
        return json(TRY(read_sidecar_stem(video, kind, legacy_suffix)));
    });
    table.sync(write_name, [kind, legacy_suffix](const Args& args, const CallContext&) -> Result<json> {
        auto video = TRY(args.get<std::string>("videoPath"));
        auto text = TRY(args.get<std::string>("json"));
        TRY(write_sidecar(video, kind, legacy_stem_path(video, legacy_suffix), text));
        // A finished write has nothing to report and answers JSON null.
        return json(nullptr);
    });
}

}  // namespace

void register_commands(CommandTable& table) {
    register_video_kind(table, "read_video_bookmarks", "write_video_bookmarks", Kind::bookmarks, ".bookmarks.json");
    register_video_kind(table, "read_video_clips", "write_video_clips", Kind::clips, ".clips.json");

    table.sync("read_pdf_annotations", [](const Args& args, const CallContext&) -> Result<json> {
        auto pdf = TRY(args.get<std::string>("pdfPath"));
        return json(TRY(read_pdf_annotations(pdf)));
    });
    table.sync("write_pdf_annotations", [](const Args& args, const CallContext&) -> Result<json> {
        auto pdf = TRY(args.get<std::string>("pdfPath"));
        auto text = TRY(args.get<std::string>("json"));
        TRY(write_sidecar(pdf, Kind::annotations, legacy_annotations_path(pdf), text));
        return json(nullptr);
    });

    table.blocking("migrate_workspace_sidecars", [](const Args& args, const CallContext&) -> Result<json> {
        auto root = TRY(args.get<std::string>("workspaceRoot"));
        // The sweep returns a plain count, not a Result, so there is no TRY around it and only the
        // argument can make this command fail.
        return json(migrate_workspace_sidecars_blocking(root));
    });

    table.sync("save_video_frame", [](const Args& args, const CallContext&) -> Result<json> {
        auto video = TRY(args.get<std::string>("videoPath"));
        auto suggested = TRY(args.get<std::string>("suggestedPath"));
        auto data = TRY(args.get<std::vector<uint8_t>>("data"));
        // A view over the bytes, not a copy: "data" has to live until save_video_frame returns.
        std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
        return json(TRY(save_video_frame(video, suggested, bytes)));
    });

    table.blocking("backup_file_copy", [](const Args& args, const CallContext&) -> Result<json> {
        auto src = TRY(args.get<std::string>("src"));
        auto dest = TRY(args.get<std::string>("dest"));
        TRY(backup_file_copy(src, dest));
        return json(nullptr);
    });
}

}  // namespace corvane::sidecars
