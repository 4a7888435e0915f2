#include "features/diag_log/append_log.h"

#include "core/log.h"
#include "platform/commands/command_table.h"


#include <string>

namespace corvane::diag_log {

Result<void> append_log(std::string_view content) { return append_debug_log(content); }

void nw_log(std::string_view message) {
    std::string line = "[new-window] ";
    line += message;
    debug_log(line);  // adds the line break; refuses planted files and reports nothing
}

void register_commands(commands::CommandTable& table) {
    table.sync("append_log", [](const commands::Args& args, const commands::CallContext&) -> Result<json> {
        auto content = TRY(args.get<std::string>("content"));
        TRY(append_log(content));
        return nullptr;
    });
}

}  // namespace corvane::diag_log
