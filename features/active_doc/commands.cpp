#include "features/active_doc/active_doc.h"
#include "platform/commands/command_table.h"

namespace corvane::active_doc {

using commands::Args;
using commands::CallContext;

void register_commands(commands::CommandTable& table) {
    // Resolving the path and reading the recent list touch the disk, hence the blocking pool.
    // The command answers null whatever happened.
    table.blocking("active_doc_set", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.opt<std::string>("path"));
        try {
            active_doc_set(path);
        } catch (const std::exception&) {
        }
        return ordered_json(nullptr);
    });

    table.sync("active_doc_scroll", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        active_doc_scroll(TRY(args.get<double>("ratio")));
        return ordered_json(nullptr);
    });

    table.sync("active_doc_annot_touch", [](const Args&, const CallContext&) -> Result<ordered_json> {
        active_doc_annot_touch();
        return ordered_json(nullptr);
    });

    table.sync("active_doc_get", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return write_record(active_doc_get());
    });
}

}  // namespace corvane::active_doc
