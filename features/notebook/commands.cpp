#include "features/notebook/notebook.h"
#include "platform/commands/command_table.h"

namespace corvane::notebook {

using commands::Args;
using commands::CallContext;

void register_commands(commands::CommandTable& table) {
    // The cover reads and parses the whole file, pictures included, so it runs on the blocking
    // pool. It never answers an error: whatever fails gives the empty cover.
    table.blocking("notebook_cover", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        try {
            return write_record(read_cover(path));
        } catch (const std::exception&) {
            return write_record(NotebookCover{});
        }
    });
}

}  // namespace corvane::notebook
