#pragma once
// The front-end's commands for listing folders and reading files.
namespace corvane::commands {
class CommandTable;
}

namespace corvane::files {

// list_files, real_path and count_csv_rows (async, on the blocking pool), probe_path_fast,
// read_file, read_file_head, read_file_bytes.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::files
