#pragma once
// The front-end's commands of the knowledge map, all asynchronous (run on the blocking pool):
// workspace_map_scan, workspace_map_extract, workspace_map_synthesize,
// workspace_map_infer_relations, workspace_map_build, workspace_map_list,
// workspace_map_check_duplicate, workspace_map_get_current_status and recordings_add_to_map.
// Progress events go to every window.

namespace corvane::commands {
class CommandTable;
}

namespace corvane::map {

void register_commands(commands::CommandTable& table);

}  // namespace corvane::map
