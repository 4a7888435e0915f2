#pragma once
// Making a new workspace: a folder under a parent of the user's choosing, with its .corvane
// dot-directory, a first metadata record and the .gitignore. An existing folder is adopted.
#include "core/json.h"
#include "core/result.h"

#include <string>
#include <string_view>

namespace corvane::workspace {

struct CreatedWorkspace {
    std::string workspace_root;       // parent joined with the trimmed name
    std::string workspace_json_path;  // the metadata file of that root
    bool already_existed = false;     // the folder was there before the call
};

ordered_json to_json(const CreatedWorkspace& created);

// Removes Unicode white space (the White_Space property) from both ends.
std::string trim_unicode_whitespace(std::string_view text);

// Fails with "NOT_FOUND: …", "INVALID_NAME: …", "ALREADY_EXISTS: …" or a coded file error. Nothing
// is rolled back: folders made before a failing step stay, and a second call adopts them.
Result<CreatedWorkspace> create_workspace(std::string_view parent_dir, std::string_view name);

}  // namespace corvane::workspace
