/*
 * Connects the archive functions to the command table. Each handler reads its arguments by name,
 * calls one function and answers with JSON; TRY returns the first error, so an argument that
 * cannot be read ends the call before an archive is touched.
 */
#include "features/archive/archive.h"
#include "platform/commands/command_table.h"

namespace corvane::archive {

using commands::Args;
using commands::CallContext;

void register_commands(commands::CommandTable& table) {
    table.sync("archive_list", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        // Made an array up front, so an archive without visible entries answers [] and not null.
        ordered_json out = ordered_json::array();
        for (const auto& entry : TRY(archive_list(path))) out.push_back(write_record(entry));
        return out;
    });

    table.sync("archive_read_entry", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        auto entry = TRY(args.get<std::string>("entry"));
        // No limit is passed, so the default of 8 GiB applies.
        return TRY(archive_read_entry(path, entry));
    });

    table.sync("archive_extract", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        auto dest = TRY(args.get<std::string>("destDir"));
        return TRY(archive_extract(path, dest));
    });
}

}  // namespace corvane::archive
