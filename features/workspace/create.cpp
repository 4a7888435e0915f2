#include "features/workspace/create.h"

#include "core/text.h"
#include "features/workspace/meta.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace corvane::workspace {

namespace fs = std::filesystem;

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point at `pos` and its length in bytes; a byte that does not start a
// well-formed sequence counts as a one-byte non-space character.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t pos) {
    unsigned char lead = static_cast<unsigned char>(text[pos]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || pos + length > text.size() || !is_valid_utf8(text.substr(pos, length)))
        return {0xFFFD, 1};
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return {c, length};
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
    size_t begin = 0, end = 0;
    bool seen = false;
    for (size_t pos = 0; pos < text.size();) {
        auto [c, length] = decode_at(text, pos);
        if (!is_white_space(c)) {
            if (!seen) begin = pos;
            seen = true;
            end = pos + length;
        }
        pos += length;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

ordered_json to_json(const CreatedWorkspace& created) {
    ordered_json out = ordered_json::object();
    out["workspace_root"] = created.workspace_root;
    out["workspace_json_path"] = created.workspace_json_path;
    out["already_existed"] = created.already_existed;
    return out;
}

Result<CreatedWorkspace> create_workspace(std::string_view parent_dir, std::string_view name) {
    const fs::path parent{std::string(parent_dir)};
    if (!is_existing_directory(parent)) return fail("NOT_FOUND: parent_dir is not a directory: {}", parent_dir);

    const std::string trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty()) return fail("INVALID_NAME: name must not be empty");
    if (trimmed.find_first_of("/\\") != std::string::npos)
        return fail("INVALID_NAME: name must not contain path separators");

    const fs::path root = parent / trimmed;
    CreatedWorkspace created;
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail("ALREADY_EXISTS: {} exists but is not a directory", root.string());
        created.already_existed = true;
    } else if (auto error = create_dir_all(root)) {
        return fail(classify_io_error("create workspace dir", root, error));
    }

    const fs::path dot = root / ".corvane";
    if (auto error = create_dir_all(dot)) return fail(classify_io_error("create .corvane dir", dot, error));

    const fs::path meta_path = meta_file(root);
    if (::stat(meta_path.c_str(), &st) != 0) {
        WorkspaceMeta fresh;
        fresh.name = trimmed;
        fresh.created_at = now_iso8601();
        TRY(workspace_meta_write(root, std::move(fresh)));
    }

    // The .gitignore is a convenience; a workspace without one is still usable.
    (void)workspace_meta_ensure_gitignore(root);

    created.workspace_root = to_utf8_lossy(root.string());
    created.workspace_json_path = to_utf8_lossy(meta_path.string());
    return created;
}

}  // namespace corvane::workspace
