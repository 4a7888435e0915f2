#include "features/agent_config/codex_toml.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "features/agent_config/config_writer.h"
#include "features/agent_config/settings_file.h"
#include "features/agent_config/toml_edit.h"

// The packaged toml++ is a compiled library.
#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include <set>
#include <sstream>

namespace corvane::agent_config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHookEvent = "UserPromptSubmit";

Result<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail("{} (line {}, column {})", e.description(), where.line, where.column);
    }
}

std::string parse_failure(const fs::path& path, const CodexForms& forms, const std::string& reason) {
    if (forms.parse_names_path) return fmt::format("parse {}: {}", path.string(), reason);
    return fmt::format("parse: {}", reason);
}

// Reads the file for an edit: nothing for a missing one.
Result<void> prepare_dir(const fs::path& path) {
    if (!path.has_parent_path()) return fail("bad path");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("mkdir: {}", ec.message());
    return ok();
}

// The edit's result must mean exactly what the reader's own change of the old document means;
// otherwise the editor misread something and nothing is written.
Result<std::string> checked(const fs::path& path, const TomlEditor& editor, const toml::table& expected) {
    std::string out = editor.render();
    auto actual = parse_toml(out);
    if (!actual || !(*actual == expected))
        return fail("edit {}: the change could not be made without changing other settings; the file is left as it was",
                    path.string());
    return out;
}

bool is_plain_table(const toml::node* node) { return node && node->is_table() && !node->as_table()->is_inline(); }

// Whether one UserPromptSubmit group holds our marked hook.
bool is_own_group(const toml::node& group) {
    const auto* table = group.as_table();
    if (!table) return false;
    const auto* hooks = table->get("hooks");
    if (!hooks || !hooks->is_array_of_tables()) return false;
    for (const auto& hook : *hooks->as_array()) {
        const auto* marker = hook.as_table()->get(kHookMarkerKey);
        if (marker && marker->value<std::string>() == std::string(kHookMarker)) return true;
    }
    return false;
}

using FileEdit = std::function<Result<std::optional<std::string>>(const std::string& text, toml::table& doc)>;

Result<void> edit_codex(const fs::path& path, const CodexForms& forms, bool create, const FileEdit& edit) {
    return rewrite_file(
        path,
        [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
            if (!current && !create) return std::optional<std::string>();
            std::string text = current.value_or("");
            auto doc = parse_toml(text);
            if (!doc) return Failure(parse_failure(path, forms, doc.error()));
            return edit(text, *doc);
        },
        [&](const std::string& reason) { return fmt::format(fmt::runtime(forms.read), reason); });
}

std::string render_inline(const toml::array& groups) {
    std::ostringstream out;
    out << toml::toml_formatter(groups, toml::format_flags::none);
    return out.str();
}

}  // namespace

std::optional<fs::path> codex_config_path() { return config_path(Provider::Codex); }

std::string codex_entry_block(const McpServerEntry& entry) {
    std::string args = "[";
    for (size_t i = 0; i < entry.args.size(); ++i) args += (i ? ", " : "") + toml_string(entry.args[i]);
    args += "]";
    return fmt::format("[mcp_servers.corvane]\ncommand = {}\nargs = {}\n", toml_string(entry.command), args);
}

std::string codex_http_block(const std::string& name, const std::string& url, const std::optional<std::string>& authorization) {
    std::string block = fmt::format("[mcp_servers.{}]\ntype = \"streamable_http\"\nurl = {}\n", toml_key(name), toml_string(url));
    if (authorization) block += fmt::format("http_headers = {{ Authorization = {} }}\n", toml_string(*authorization));
    return block;
}

Result<void> codex_set_server(const std::string& name, const std::string& block, const CodexForms& forms) {
    auto path = codex_config_path();
    if (!path) return fail("no HOME dir");
    TRY(prepare_dir(*path));
    auto entry_doc = parse_toml(block);
    if (!entry_doc) return fail("serialize entry: {}", entry_doc.error());
    return edit_codex(*path, forms, true, [&](const std::string& text, toml::table& doc) -> Result<std::optional<std::string>> {
        const toml::node* servers = doc.get("mcp_servers");
        if (servers && !is_plain_table(servers)) return fail("mcp_servers is not a table");
        auto editor = TRY(TomlEditor::open(text));
        editor.remove_under({"mcp_servers", name});
        editor.append_block(block);
        if (!servers) doc.insert("mcp_servers", toml::table{});
        doc.get("mcp_servers")->as_table()->insert_or_assign(name, *(*entry_doc)["mcp_servers"][name].as_table());
        return std::optional<std::string>(TRY(checked(*path, editor, doc)));
    });
}

Result<void> codex_remove_server(const std::string& name, const CodexForms& forms) {
    auto path = codex_config_path();
    if (!path) return fail("no HOME dir");
    return edit_codex(*path, forms, false, [&](const std::string& text, toml::table& doc) -> Result<std::optional<std::string>> {
        auto editor = TRY(TomlEditor::open(text));
        if (auto* servers = doc.get("mcp_servers"); is_plain_table(servers)) {
            auto* table = servers->as_table();
            if (table->erase(name) > 0) {
                editor.remove_under({"mcp_servers", name});
                if (table->empty()) {
                    doc.erase("mcp_servers");
                    editor.remove_table_headers({"mcp_servers"});
                }
            }
        }
        // Rewritten (with a fresh backup) even when nothing was removed.
        return std::optional<std::string>(TRY(checked(*path, editor, doc)));
    });
}

Result<void> codex_install_hook(const std::string& command) {
    auto path = codex_config_path();
    if (!path) return fail("no HOME dir");
    TRY(prepare_dir(*path));
    std::string hook = fmt::format("{{ type = \"command\", command = {}, timeout = 5, _corvane = {} }}", toml_string(command),
                                   toml_string(kHookMarker));
    std::string block = fmt::format("[[hooks.UserPromptSubmit]]\nmatcher = \".*\"\nhooks = [{}]\n", hook);
    auto group_doc = parse_toml(block);
    if (!group_doc) return fail("serialize: {}", group_doc.error());
    const toml::table& own = *(*group_doc)["hooks"][kHookEvent][0].as_table();

    return edit_codex(*path, CodexForms::install(), true, [&](const std::string& text, toml::table& doc) -> Result<std::optional<std::string>> {
        const toml::node* hooks = doc.get("hooks");
        if (hooks && !is_plain_table(hooks)) return fail("hooks is not a table");
        if (!hooks) doc.insert("hooks", toml::table{});
        toml::table& hooks_table = *doc.get("hooks")->as_table();
        auto editor = TRY(TomlEditor::open(text));
        const KeyPath key{"hooks", std::string(kHookEvent)};

        toml::array kept;
        if (const toml::node* groups = hooks_table.get(kHookEvent)) {
            const toml::array* array = groups->as_array();
            if (!array || !(array->empty() || array->is_array_of_tables()))
                return fail("hooks.UserPromptSubmit is not an array of tables");
            std::set<size_t> own_indices;
            for (size_t i = 0; i < array->size(); ++i) {
                if (is_own_group(*array->get(i))) own_indices.insert(i);
                else kept.push_back(*array->get(i));
            }
            if (editor.has_array_headers(key)) {
                editor.remove_array_elements(key, own_indices);
                editor.append_block(block);
            } else {
                // An inline array: only its own value is written anew, in place.
                toml::array all = kept;
                all.push_back(own);
                if (!editor.replace_value(key, render_inline(all)))
                    return fail("hooks.UserPromptSubmit is not an array of tables");
            }
        } else {
            editor.append_block(block);
        }
        kept.push_back(own);
        hooks_table.insert_or_assign(kHookEvent, std::move(kept));
        return std::optional<std::string>(TRY(checked(*path, editor, doc)));
    });
}

Result<void> codex_remove_hook() {
    auto path = codex_config_path();
    if (!path) return fail("no HOME dir");
    return edit_codex(*path, CodexForms::plain(), false, [&](const std::string& text, toml::table& doc) -> Result<std::optional<std::string>> {
        toml::node* hooks = doc.get("hooks");
        if (!is_plain_table(hooks)) return std::optional<std::string>();
        toml::table& hooks_table = *hooks->as_table();
        toml::node* groups = hooks_table.get(kHookEvent);
        if (!groups || !groups->is_array_of_tables()) return std::optional<std::string>();
        const toml::array& array = *groups->as_array();
        std::set<size_t> own_indices;
        toml::array kept;
        for (size_t i = 0; i < array.size(); ++i) {
            if (is_own_group(*array.get(i))) own_indices.insert(i);
            else kept.push_back(*array.get(i));
        }
        if (own_indices.empty()) return std::optional<std::string>();

        auto editor = TRY(TomlEditor::open(text));
        const KeyPath key{"hooks", std::string(kHookEvent)};
        bool headers = editor.has_array_headers(key);
        if (headers) editor.remove_array_elements(key, own_indices);
        if (kept.empty()) {
            if (!headers) editor.remove_statement(key);
            hooks_table.erase(kHookEvent);
        } else {
            if (!headers) editor.replace_value(key, render_inline(kept));
            hooks_table.insert_or_assign(kHookEvent, std::move(kept));
        }
        if (hooks_table.empty()) {
            doc.erase("hooks");
            editor.remove_table_headers({"hooks"});
        }
        return std::optional<std::string>(TRY(checked(*path, editor, doc)));
    });
}

Result<std::optional<CodexServer>> codex_read_server(const std::string& name) {
    auto path = codex_config_path();
    if (!path) return fail("no HOME dir");
    auto text = read_file_bytes(*path);
    if (!text) return fail("read: {}", text.error());
    auto doc = parse_toml(*text);
    if (!doc) return fail("parse: {}", doc.error());
    const auto* servers = doc->get_as<toml::table>("mcp_servers");
    if (!servers) return std::optional<CodexServer>();
    const auto* entry = servers->get_as<toml::table>(name);
    if (!entry) return std::optional<CodexServer>();
    auto command = entry->get_as<std::string>("command");
    if (!command) return std::optional<CodexServer>();
    CodexServer server{command->get(), {}};
    if (const auto* args = entry->get_as<toml::array>("args"))
        for (const auto& a : *args)
            if (auto s = a.value<std::string>()) server.args.push_back(*s);
    return std::optional<CodexServer>(std::move(server));
}

bool codex_has_server(const std::string& name) {
    auto path = codex_config_path();
    if (!path) return false;
    auto text = read_file_bytes(*path);
    if (!text) return false;
    auto doc = parse_toml(*text);
    if (!doc) return false;
    const auto* servers = doc->get_as<toml::table>("mcp_servers");
    return servers && servers->contains(name);
}

}  // namespace corvane::agent_config
