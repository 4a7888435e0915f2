#include "features/files/commands.h"

#include "features/files/csv_count.h"
#include "features/files/listing.h"
#include "features/files/reading.h"
#include "features/files/stat_timeout.h"
#include "platform/commands/command_table.h"

#include <filesystem>

namespace corvane::files {

using commands::Args;
using commands::CallContext;

namespace {

// A folder that does not answer this fast is treated as unavailable.
constexpr auto kProbeLimit = std::chrono::seconds(3);

bool probe_path_fast(const std::string& path) {
    auto st = stat_with_timeout(path, kProbeLimit);
    return st && S_ISDIR(st->st_mode);
}

// Where a path really leads: links and ".." resolved for the part that exists, the rest kept as
// written. Writes resolve their target the same way, so the page can tell whether a file it is
// asked to write would land inside its workspace.
Result<std::string> real_path(const std::string& path) {
    if (!std::filesystem::path(path).is_absolute()) return fail("not an absolute path: {}", path);
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(path, ec);
    if (ec) return fail("{}: {}", path, ec.message());
    return real.string();
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.blocking("list_files", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        auto entries = TRY(list_files_blocking(path));
        ordered_json out = ordered_json::array();
        for (const auto& entry : entries) out.push_back(to_json(entry));
        return out;
    });

    table.sync("probe_path_fast", [](const Args& args, const CallContext&) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        return probe_path_fast(path);
    });

    table.blocking("real_path", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        return TRY(real_path(path));
    });

    table.sync("read_file", [](const Args& args, const CallContext&) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        return TRY(read_file_text(path));
    });

    table.sync("read_file_head", [](const Args& args, const CallContext&) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        auto bytes = TRY(args.get<uint64_t>("bytes"));
        return TRY(read_file_head_inner(path, bytes));
    });

    table.sync("read_file_bytes", [](const Args& args, const CallContext&) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        return TRY(read_file_base64(path));
    });

    // How many rows a CSV file holds, answered long before the table's own parse is through:
    // {"rows", "columns"}, or null where the count could differ from the parse's.
    table.blocking("count_csv_rows", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        auto delimiter = TRY(args.get<std::string>("delimiter"));
        if (!is_csv_delimiter(delimiter)) return fail("not a CSV separator: {}", json(delimiter).dump());
        auto count = TRY(count_csv_file(path, delimiter[0]));
        if (!count) return ordered_json(nullptr);
        return ordered_json{{"rows", count->rows}, {"columns", count->columns}};
    });
}

}  // namespace corvane::files
