/*
 * Connects command names to the file operations. Each handler reads its arguments by name, calls
 * one operation and turns the result into JSON; operations without a value to report answer null.
 * TRY passes a failure straight back, so a bad argument ends the command before the operation
 * starts. The command and argument names are what callers send, so changing one here means
 * changing it there.
 */
#include "features/file_ops/file_ops.h"

#include "platform/commands/command_table.h"

namespace corvane::file_ops {

using commands::Args;
using commands::CallContext;

void register_commands(commands::CommandTable& table) {
    table.sync("create_folder", [](const Args& args, const CallContext&) -> Result<json> {
        auto parent = TRY(args.get<std::string>("parentDir"));
        auto name = TRY(args.get<std::string>("name"));
        // The answer is the path really created, which can differ from the requested name: with
        // "Notes" taken, it ends in "Notes 2".
        return TRY(create_folder(parent, name));
    });
    table.sync("create_text_file", [](const Args& args, const CallContext&) -> Result<json> {
        auto parent = TRY(args.get<std::string>("parentDir"));
        auto name = TRY(args.get<std::string>("name"));
        auto content = TRY(args.get<std::string>("content"));
        return TRY(create_text_file(parent, name, content));
    });
    table.sync("rename_file", [](const Args& args, const CallContext&) -> Result<json> {
        auto old_path = TRY(args.get<std::string>("oldPath"));
        auto new_name = TRY(args.get<std::string>("newName"));
        // Unlike the create commands, a taken name is an error here; no number is added.
        return TRY(rename_file(old_path, new_name));
    });
    table.sync("copy_files_to_dir", [](const Args& args, const CallContext&) -> Result<json> {
        auto sources = TRY(args.get<std::vector<std::string>>("sourcePaths"));
        auto dest = TRY(args.get<std::string>("destDir"));
        // The list can be shorter than sourcePaths, since skipped or failed items are left out, so
        // the two must not be paired by index.
        return TRY(copy_files_to_dir(sources, dest));
    });
    table.sync("move_files_to_dir", [](const Args& args, const CallContext&) -> Result<json> {
        auto sources = TRY(args.get<std::vector<std::string>>("sourcePaths"));
        auto dest = TRY(args.get<std::string>("destDir"));
        // No rename step is passed, so the operation receives the empty default.
        return TRY(move_files_to_dir(sources, dest));
    });
    table.sync("open_external", [](const Args& args, const CallContext&) -> Result<json> {
        auto url = TRY(args.get<std::string>("url"));
        TRY(open_external(url));
        // Null says only that xdg-open was started, not that anything opened.
        return json(nullptr);
    });

    table.blocking("delete_file", [](const Args& args, const CallContext&) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        TRY(delete_file_blocking(path));
        return json(nullptr);
    });
    // The copy may run for up to 30 minutes, far too long for the command thread.
    table.blocking("duplicate_path", [](const Args& args, const CallContext&) -> Result<json> {
        auto source = TRY(args.get<std::string>("sourcePath"));
        return TRY(duplicate_path_blocking(source));
    });
    table.blocking("compress_to_zip", [](const Args& args, const CallContext&) -> Result<json> {
        auto paths = TRY(args.get<std::vector<std::string>>("paths"));
        return TRY(compress_to_zip_blocking(paths));
    });
    table.blocking("show_in_finder", [](const Args& args, const CallContext&) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        TRY(show_in_finder_blocking(path));
        // Null also covers the case where the file manager refused and the item's folder was
        // opened instead.
        return json(nullptr);
    });
}

}  // namespace corvane::file_ops
