#include "app/acl.h"

#include "core/log.h"
#include "core/paths.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

namespace corvane::app::acl {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Glob

namespace {

std::vector<std::string_view> split_components(std::string_view text) {
    std::vector<std::string_view> parts;
    if (text.empty()) return parts;
    if (text == "/") return {std::string_view{}};  // the root alone: one empty component
    size_t start = 0;
    while (true) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// Parses one run of pattern text (without "/" when separators are literal) into tokens.
Result<std::vector<Glob::Token>> parse_tokens(std::string_view text, std::string_view whole) {
    using Kind = Glob::Token::Kind;
    std::vector<Glob::Token> tokens;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        Glob::Token token;
        if (c == '*') {
            if (i + 1 < text.size() && text[i + 1] == '*')
                return fail("invalid glob pattern {}: \"**\" must be a whole path component", whole);
            token.kind = Kind::any_run;
        } else if (c == '?') {
            token.kind = Kind::any_char;
        } else if (c == '[') {
            size_t j = i + 1;
            token.kind = Kind::char_class;
            if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
                token.negated = true;
                ++j;
            }
            bool first = true;
            while (j < text.size() && (text[j] != ']' || first)) {
                auto lo = static_cast<unsigned char>(text[j]);
                auto hi = lo;
                if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
                    hi = static_cast<unsigned char>(text[j + 2]);
                    j += 2;
                }
                if (hi < lo) return fail("invalid glob pattern {}: reversed range in \"[...]\"", whole);
                token.ranges.emplace_back(lo, hi);
                ++j;
                first = false;
            }
            if (j >= text.size()) return fail("invalid glob pattern {}: \"[\" is not closed", whole);
            i = j;
        } else {
            token.literal = c;
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// One UTF-8 sequence: a lead byte and its continuation bytes.
size_t char_length(std::string_view s, size_t at) {
    size_t n = 1;
    while (at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80) ++n;
    return n;
}

bool class_matches(const Glob::Token& token, unsigned char c) {
    bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                          [c](const auto& r) { return r.first <= c && c <= r.second; });
    return in != token.negated;
}

// Wildcard match of a token list against the whole of `text`, backtracking to the last "*".
bool tokens_match(const std::vector<Glob::Token>& tokens, std::string_view text) {
    using Kind = Glob::Token::Kind;
    size_t t = 0, s = 0;
    size_t star_t = std::string_view::npos, star_s = 0;
    while (s < text.size()) {
        if (t < tokens.size()) {
            const auto& token = tokens[t];
            if (token.kind == Kind::any_run) {
                star_t = t++;
                star_s = s;
                continue;
            }
            size_t consumed = 0;
            switch (token.kind) {
                case Kind::literal: consumed = text[s] == token.literal ? 1 : 0; break;
                case Kind::any_char: consumed = char_length(text, s); break;
                case Kind::char_class:
                    consumed = class_matches(token, static_cast<unsigned char>(text[s])) ? 1 : 0;
                    break;
                case Kind::any_run: break;
            }
            if (consumed) {
                ++t;
                s += consumed;
                continue;
            }
        }
        if (star_t == std::string_view::npos) return false;
        t = star_t + 1;
        s = ++star_s;
    }
    while (t < tokens.size() && tokens[t].kind == Kind::any_run) ++t;
    return t == tokens.size();
}

bool component_matches(const Glob::Component& component, std::string_view text, bool literal_leading_dot) {
    if (literal_leading_dot && !text.empty() && text.front() == '.') {
        const auto& tokens = component.tokens;
        if (tokens.empty() || tokens.front().kind != Glob::Token::Kind::literal || tokens.front().literal != '.')
            return false;
    }
    return tokens_match(component.tokens, text);
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern, GlobOptions options) {
    Glob glob;
    glob.pattern_ = std::string(pattern);
    glob.options_ = options;
    // "**" must stand alone between separators in either mode, so a pattern means the same
    // thing whichever way it is matched.
    for (auto part : split_components(pattern)) {
        if (part == "**") continue;
        if (part.find("**") != std::string_view::npos)
            return fail("invalid glob pattern {}: \"**\" must be a whole path component", pattern);
    }
    if (options.literal_separator) {
        for (auto part : split_components(pattern)) {
            Component component;
            if (part == "**") {
                component.recursive = true;
            } else {
                component.tokens = TRY(parse_tokens(part, pattern));
            }
            glob.components_.push_back(std::move(component));
        }
    } else {
        // Without literal separators "**" means the same as "*".
        std::string flat;
        for (size_t i = 0; i < pattern.size(); ++i) {
            flat.push_back(pattern[i]);
            if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
        }
        Component component;
        component.tokens = TRY(parse_tokens(flat, pattern));
        glob.components_.push_back(std::move(component));
    }
    return glob;
}

bool Glob::matches(std::string_view text) const {
    if (!options_.literal_separator) return component_matches(components_.front(), text, options_.literal_leading_dot);

    auto parts = split_components(text);
    const size_t np = components_.size(), nt = parts.size();
    // reachable[i][j]: the first i pattern components can consume the first j text components.
    std::vector<std::vector<char>> reachable(np + 1, std::vector<char>(nt + 1, 0));
    reachable[0][0] = 1;
    for (size_t i = 0; i < np; ++i) {
        const auto& component = components_[i];
        for (size_t j = 0; j <= nt; ++j) {
            if (!reachable[i][j]) continue;
            if (component.recursive) {
                reachable[i + 1][j] = 1;
                for (size_t k = j; k < nt; ++k) {
                    bool hidden = !parts[k].empty() && parts[k].front() == '.';
                    if (hidden && options_.literal_leading_dot) break;
                    reachable[i + 1][k + 1] = 1;
                }
            } else if (j < nt && component_matches(component, parts[j], options_.literal_leading_dot)) {
                reachable[i + 1][j + 1] = 1;
            }
        }
    }
    return reachable[np][nt];
}

// ---------------------------------------------------------------------------------------------
// Building the authority

std::string command_key(std::string_view plugin_key, std::string_view command) {
    constexpr std::string_view core = "core:";
    if (plugin_key.substr(0, core.size()) == core) plugin_key.remove_prefix(core.size());
    return fmt::format("plugin:{}|{}", plugin_key, command);
}

namespace {

using Manifests = std::map<std::string, PluginManifest, std::less<>>;

struct Reached {
    std::string plugin;
    const Permission* permission;
};

// "core:window:allow-close" -> {"core:window", "allow-close"}; the identifier never holds ":".
Result<std::pair<std::string, std::string>> split_reference(std::string_view reference) {
    size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size())
        return fail("invalid permission reference {}", reference);
    return std::pair{std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

Result<void> flatten(const Manifests& manifests, const std::string& plugin, const std::string& identifier,
                     std::vector<std::string>& path, std::vector<Reached>& out) {
    auto manifest = manifests.find(plugin);
    if (manifest == manifests.end()) return fail("unknown plugin {} in permission {}:{}", plugin, plugin, identifier);
    const auto& m = manifest->second;

    std::string full = plugin + ":" + identifier;
    if (std::find(path.begin(), path.end(), full) != path.end())
        return fail("permission set {} contains itself", full);

    if (auto p = m.permissions.find(identifier); p != m.permissions.end()) {
        out.push_back({plugin, &p->second});
        return ok();
    }
    const PermissionSet* set = nullptr;
    if (identifier == "default" && m.default_set) set = &*m.default_set;
    if (auto s = m.sets.find(identifier); !set && s != m.sets.end()) set = &s->second;
    if (!set) return fail("unknown permission {}", full);

    path.push_back(full);
    for (const auto& member : set->members) {
        if (member.find(':') != std::string::npos) {
            auto [member_plugin, member_id] = TRY(split_reference(member));
            TRY(flatten(manifests, member_plugin, member_id, path, out));
        } else {
            TRY(flatten(manifests, plugin, member, path, out));
        }
    }
    path.pop_back();
    return ok();
}

Result<CompiledScopeValue> compile_scope_value(const ScopeValue& value) {
    if (value.kind == ScopeValue::Kind::url)
        return CompiledScopeValue{value, {}, TRY(Glob::compile(value.pattern, plain_glob))};
    std::string_view pattern = value.pattern;
    std::string variable;
    if (!pattern.empty() && pattern.front() == '$') {
        size_t end = pattern.find('/');
        variable = std::string(pattern.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
        if (variable.empty()) return fail("invalid scope pattern {}", value.pattern);
        pattern = end == std::string_view::npos ? std::string_view{} : pattern.substr(end + 1);
    }
    return CompiledScopeValue{value, std::move(variable), TRY(Glob::compile(pattern, path_glob))};
}

Result<void> append_scope(CompiledScope& scope, const ScopeLists& lists) {
    auto add = [](std::vector<CompiledScopeValue>& into, const ScopeValue& value) -> Result<void> {
        bool present = std::any_of(into.begin(), into.end(), [&](const auto& v) { return v.value == value; });
        if (!present) into.push_back(TRY(compile_scope_value(value)));
        return ok();
    };
    for (const auto& v : lists.allow) TRY(add(scope.allow, v));
    for (const auto& v : lists.deny) TRY(add(scope.deny, v));
    return ok();
}

Result<std::shared_ptr<const std::vector<Glob>>> compile_labels(const std::vector<std::string>& patterns) {
    auto globs = std::make_shared<std::vector<Glob>>();
    for (const auto& p : patterns) globs->push_back(TRY(Glob::compile(p, plain_glob)));
    return std::shared_ptr<const std::vector<Glob>>(std::move(globs));
}

bool any_matches(const std::shared_ptr<const std::vector<Glob>>& globs, std::string_view label) {
    return globs && std::any_of(globs->begin(), globs->end(), [&](const Glob& g) { return g.matches(label); });
}

}  // namespace

Result<Authority> build_authority(std::vector<PluginManifest> manifests, std::span<const Capability> capabilities) {
    Authority authority;
    for (auto& manifest : manifests) {
        std::string key = manifest.key;
        if (!authority.manifests.emplace(key, std::move(manifest)).second)
            return fail("duplicate plugin manifest {}", key);
    }
    auto& table = authority.table;
    std::uint64_t next_scope_id = 1;

    for (const auto& capability : capabilities) {
        if (!capability.local) return fail("capability {}: remote origins are not supported", capability.identifier);
        auto windows = TRY(compile_labels(capability.windows));
        auto webviews = TRY(compile_labels(capability.webviews));

        for (const auto& ref : capability.permissions) {
            auto [plugin, identifier] = TRY(split_reference(ref.reference));
            std::vector<std::string> path;
            std::vector<Reached> reached;
            TRY(flatten(authority.manifests, plugin, identifier, path, reached));

            for (const auto& [permission_plugin, permission] : reached) {
                // The permission's own scope and the reference's lists together; a permission
                // with commands gets them as a new command scope, one without adds them to the
                // plugin's global scope.
                ScopeLists lists;
                bool scoped = false;
                for (const auto* source : {permission->scope ? &*permission->scope : nullptr,
                                           ref.scope ? &*ref.scope : nullptr}) {
                    if (!source) continue;
                    scoped = true;
                    lists.allow.insert(lists.allow.end(), source->allow.begin(), source->allow.end());
                    lists.deny.insert(lists.deny.end(), source->deny.begin(), source->deny.end());
                }
                bool has_commands = !permission->commands.empty() || !permission->denied.empty();
                std::optional<std::uint64_t> scope_id;
                if (scoped && has_commands) {
                    scope_id = next_scope_id++;
                    TRY(append_scope(table.command_scopes[*scope_id], lists));
                } else if (scoped) {
                    auto global = table.global_scopes.find(permission_plugin);
                    if (global == table.global_scopes.end())
                        global = table.global_scopes.emplace(permission_plugin, CompiledScope{}).first;
                    TRY(append_scope(global->second, lists));
                }
                auto entry = ResolvedEntry{capability.local, windows, webviews, scope_id, capability.identifier};
                for (const auto& command : permission->commands)
                    table.allowed[command_key(permission_plugin, command)].push_back(entry);
                for (const auto& command : permission->denied)
                    table.denied[command_key(permission_plugin, command)].push_back(entry);
            }
        }
    }
    return authority;
}

const Authority& authority() {
    static const Authority built = [] {
        auto capabilities = builtin_capabilities();
        auto result = build_authority(builtin_manifests(), capabilities);
        if (!result) {
            diag("acl", "the built-in command permissions failed to build: {}", result.error());
            std::abort();
        }
        return std::move(*result);
    }();
    return built;
}

// ---------------------------------------------------------------------------------------------
// Deciding a call

std::vector<const ResolvedEntry*> Authority::allowed_entries(std::string_view key, std::string_view window_label,
                                                             std::string_view webview_label,
                                                             CallOrigin origin) const {
    std::vector<const ResolvedEntry*> kept;
    auto found = table.allowed.find(key);
    if (found == table.allowed.end()) return kept;
    for (const auto& entry : found->second) {
        if (entry.local != origin.local) continue;
        if (any_matches(entry.windows, window_label) || any_matches(entry.webviews, webview_label))
            kept.push_back(&entry);
    }
    return kept;
}

AclDecision decide(const Authority& authority, std::string_view command, std::string_view window_label,
                   std::string_view webview_label, CallOrigin origin) {
    constexpr std::string_view plugin_prefix = "plugin:";
    bool plugin_command = command.substr(0, plugin_prefix.size()) == plugin_prefix;

    // The application's own commands have no permissions of their own: any page of local origin
    // may call them, and its dispatcher answers names it does not know.
    if (!plugin_command && origin.local && !authority.table.app_manifest) return AclGrant{};

    if (authority.table.denied.count(command)) return fail("Command {} not allowed by ACL", command);
    auto kept = authority.allowed_entries(command, window_label, webview_label, origin);
    if (kept.empty()) return fail("Command {} not allowed by ACL", command);

    AclGrant grant;
    grant.plugin_command = plugin_command;
    std::set<std::uint64_t> ids;
    for (const auto* entry : kept)
        if (entry->scope_id) ids.insert(*entry->scope_id);
    grant.scope_ids.assign(ids.begin(), ids.end());
    grant.entries = std::move(kept);
    return grant;
}

// ---------------------------------------------------------------------------------------------
// Scopes

namespace {

fs::path canonical_or_empty(const std::optional<fs::path>& p) {
    if (!p || p->empty()) return {};
    std::error_code ec;
    auto resolved = fs::weakly_canonical(*p, ec);
    return ec ? fs::path{} : resolved;
}

// Absolute, and no "." or ".." parts: the form every scope pattern is written against.
bool is_plain_absolute(const fs::path& p) {
    if (!p.is_absolute()) return false;
    for (const auto& part : p)
        if (part == "." || part == "..") return false;
    return true;
}

std::vector<const fs::path*> variable_values(const ScopeVars& vars, std::string_view name) {
    if (name == "HOME") return {&vars.home};
    if (name == "TEMP") return {&vars.temp};
    std::vector<const fs::path*> out;
    if (name == "WORKSPACE")
        for (const auto& w : vars.workspaces) out.push_back(&w);
    return out;
}

bool below_matches(const CompiledScopeValue& value, std::string_view path, const fs::path& base) {
    if (base.empty() || !base.is_absolute()) return false;
    std::string prefix = base.native();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (path == prefix) return value.glob.matches("");
    if (prefix != "/") prefix += '/';
    if (path.substr(0, prefix.size()) != prefix) return false;
    return value.glob.matches(path.substr(prefix.size()));
}

bool path_value_matches(const CompiledScopeValue& value, std::string_view path, const ScopeVars& vars) {
    if (value.value.kind != ScopeValue::Kind::path) return false;
    if (value.variable.empty()) return value.glob.matches(path);

    // The variable's value is taken literally (a home folder may hold "[" or "*"); the rest of
    // the pattern matches what follows it.
    for (const fs::path* base : variable_values(vars, value.variable))
        if (below_matches(value, path, *base)) return true;
    return false;
}

template <class Match>
bool scopes_allow(const Authority& authority, std::string_view plugin_key, std::span<const std::uint64_t> scope_ids,
                  bool with_global_scope, Match&& match) {
    std::vector<const CompiledScope*> scopes;
    auto global = authority.table.global_scopes.find(plugin_key);
    if (with_global_scope && global != authority.table.global_scopes.end()) scopes.push_back(&global->second);
    for (auto id : scope_ids)
        if (auto s = authority.table.command_scopes.find(id); s != authority.table.command_scopes.end())
            scopes.push_back(&s->second);

    for (const auto* scope : scopes)
        for (const auto& v : scope->deny)
            if (match(v)) return false;
    for (const auto* scope : scopes)
        for (const auto& v : scope->allow)
            if (match(v)) return true;
    return false;
}

}  // namespace

ScopeVars scope_vars_from_environment() {
    ScopeVars vars;
    vars.home = canonical_or_empty(home_dir());
    std::error_code ec;
    auto temp = fs::temp_directory_path(ec);
    if (!ec) vars.temp = canonical_or_empty(temp);
    return vars;
}

FsAccess fs_access(std::string_view command) {
    static constexpr std::string_view modifying[] = {"copy_file", "create",   "ftruncate",  "mkdir",
                                                     "open",      "remove",   "rename",     "truncate",
                                                     "write",     "write_file", "write_text_file"};
    for (auto name : modifying)
        if (command == name) return FsAccess::modify;
    return FsAccess::read;
}

bool path_allowed(const Authority& authority, std::string_view plugin_key, std::span<const std::uint64_t> scope_ids,
                  const fs::path& canonical_path, const ScopeVars& vars, FsAccess access) {
    if (!is_plain_absolute(canonical_path)) return false;
    const std::string& path = canonical_path.native();
    return scopes_allow(authority, plugin_key, scope_ids, access == FsAccess::read,
                        [&](const CompiledScopeValue& v) { return path_value_matches(v, path, vars); });
}

bool url_allowed(const Authority& authority, std::string_view plugin_key, std::span<const std::uint64_t> scope_ids,
                 std::string_view url) {
    std::string normalized(url);
    size_t colon = normalized.find(':');
    if (colon != std::string::npos) {
        for (size_t i = 0; i < colon; ++i)
            if (normalized[i] >= 'A' && normalized[i] <= 'Z') normalized[i] = static_cast<char>(normalized[i] - 'A' + 'a');
    }
    return scopes_allow(authority, plugin_key, scope_ids, true, [&](const CompiledScopeValue& v) {
        return v.value.kind == ScopeValue::Kind::url && v.glob.matches(normalized);
    });
}

bool local_file_protocol_allows(const fs::path& canonical_path) {
    static const Glob everything_visible = [] {
        auto glob = Glob::compile("**", path_glob);
        if (!glob) std::abort();
        return std::move(*glob);
    }();
    return is_plain_absolute(canonical_path) && everything_visible.matches(canonical_path.native());
}

}  // namespace corvane::app::acl
