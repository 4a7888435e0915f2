#pragma once
// The access authority for commands that pages send. Plugin commands ("plugin:fs|read_file")
// run only when a capability grants them to the calling window; the application's own commands
// run for every page of local origin. The authority also answers which paths a file-system
// command may touch and which URLs the opener may open.
//
// Everything here is built once from fixed data (app/acl_data.cpp) and read-only afterwards.
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::acl {

// ---------------------------------------------------------------------------------------------
// Glob patterns

struct GlobOptions {
    // "/" is matched only by a literal "/": "*" stays within one component and "**" (a whole
    // component) spans any number of them. Off: "*" and "**" run across "/".
    bool literal_separator = false;
    // A component that begins with "." is matched only by a pattern component that itself
    // begins with a literal "."; "*", "?", "[...]" and "**" never match it.
    bool literal_leading_dot = false;
};

// Path scopes: both rules on. Window and webview labels, URLs: both off.
inline constexpr GlobOptions path_glob{true, true};
inline constexpr GlobOptions plain_glob{false, false};

// Syntax: "*" any run, "?" one character, "[abc]", "[a-z]", "[!a]" one of / none of, "**" only
// as a whole component. Anything else is literal. The whole text must match.
class Glob {
public:
    // Fails on "**" that is not a whole component (e.g. "a**", "***") and on an unclosed "[".
    static Result<Glob> compile(std::string_view pattern, GlobOptions options);

    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

    struct Token {
        enum class Kind { literal, any_char, any_run, char_class } kind = Kind::literal;
        char literal = 0;
        bool negated = false;
        std::vector<std::pair<unsigned char, unsigned char>> ranges;  // char_class, inclusive
    };
    struct Component {
        bool recursive = false;  // "**"
        std::vector<Token> tokens;
    };

private:
    std::string pattern_;
    GlobOptions options_;
    std::vector<Component> components_;  // one component when "/" is not literal
};

// ---------------------------------------------------------------------------------------------
// Permission data as written

// One allow or deny value of a scope: a file-system pattern or a URL pattern.
struct ScopeValue {
    enum class Kind { path, url };
    Kind kind = Kind::path;
    std::string pattern;

    bool operator==(const ScopeValue&) const = default;
};

struct ScopeLists {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

struct Permission {
    std::string identifier;               // "allow-read-file"
    std::vector<std::string> commands;    // allowed command names of the plugin
    std::vector<std::string> denied;      // denied command names of the plugin
    std::optional<ScopeLists> scope;
};

struct PermissionSet {
    std::string identifier;
    // Identifiers of permissions or sets of the same plugin; the "core" manifest's default set
    // names other plugins' sets in full ("core:path:default").
    std::vector<std::string> members;
};

struct PluginManifest {
    std::string key;                                  // "fs", "core:window"
    std::optional<PermissionSet> default_set;         // named by the identifier "default"
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> sets;        // besides "default"
};

// "fs:allow-read-file", "core:window:default"; an extended reference carries its own scope.
struct PermissionRef {
    std::string reference;
    std::optional<ScopeLists> scope;
};

struct Capability {
    std::string identifier;
    std::string description;  // no effect on access
    bool local = true;        // applies to the application's own pages
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over webview labels
    std::vector<PermissionRef> permissions;
};

// ---------------------------------------------------------------------------------------------
// The resolved table

struct CompiledScopeValue {
    ScopeValue value;
    std::string variable;  // "HOME" for "$HOME/**"; empty when the pattern has no variable
    Glob glob;             // the pattern after the variable (and its "/")
};

struct CompiledScope {
    std::vector<CompiledScopeValue> allow;
    std::vector<CompiledScopeValue> deny;
};

struct ResolvedEntry {
    bool local = true;  // matches only a call from one of the application's own pages
    std::shared_ptr<const std::vector<Glob>> windows;
    std::shared_ptr<const std::vector<Glob>> webviews;
    std::optional<std::uint64_t> scope_id;
    std::string capability;  // the granting capability, for diagnostics
};

using EntryMap = std::map<std::string, std::vector<ResolvedEntry>, std::less<>>;

struct ResolvedTable {
    EntryMap allowed;  // command key -> one entry per capability and reference path
    EntryMap denied;
    std::map<std::uint64_t, CompiledScope> command_scopes;                // ids from 1
    std::map<std::string, CompiledScope, std::less<>> global_scopes;     // by plugin key
    bool app_manifest = false;  // no permissions exist for the application's own commands
};

struct CallOrigin {
    bool local = true;  // the calling page is one of the application's embedded pages
};

struct Authority {
    std::map<std::string, PluginManifest, std::less<>> manifests;
    ResolvedTable table;

    // The entries of `key` whose context matches the origin and whose window patterns match the
    // window label or webview patterns the webview label; empty when none does.
    std::vector<const ResolvedEntry*> allowed_entries(std::string_view key, std::string_view window_label,
                                                      std::string_view webview_label,
                                                      CallOrigin origin) const;
};

// "plugin:" + plugin key without a leading "core:" + "|" + command.
std::string command_key(std::string_view plugin_key, std::string_view command);

// Resolves the capabilities against the manifests. Fails on a reference to an unknown plugin,
// permission or set, a set that contains itself, a capability with remote origins (not
// supported) and a pattern that does not compile.
Result<Authority> build_authority(std::vector<PluginManifest> manifests, std::span<const Capability> capabilities);

// The built-in data: the 17 plugin manifests and the four capabilities in force, in order.
std::vector<PluginManifest> builtin_manifests();
std::vector<Capability> builtin_capabilities();

// The process-wide authority, built from the built-in data on first use. The data is fixed, so
// a failure to build it is a programming error: the process aborts.
const Authority& authority();

// ---------------------------------------------------------------------------------------------
// Deciding a call

struct AclGrant {
    bool plugin_command = false;                    // false: an application command
    std::vector<const ResolvedEntry*> entries;      // the kept entries of a plugin command
    std::vector<std::uint64_t> scope_ids;           // their command scopes, ascending, once each
};

// A grant, or the refusal "Command {} not allowed by ACL" with the name as called.
using AclDecision = Result<AclGrant>;

// Plugin commands need a kept entry; application commands pass from a local origin and are
// refused from a remote one.
AclDecision decide(const Authority& authority, std::string_view command, std::string_view window_label,
                   std::string_view webview_label, CallOrigin origin);

// ---------------------------------------------------------------------------------------------
// Scopes

// The values that "$NAME" at the start of a path pattern stands for. An empty path leaves the
// variable unset, and patterns that begin with it match nothing.
struct ScopeVars {
    std::filesystem::path home;  // $HOME
    std::filesystem::path temp;  // $TEMP
    // $WORKSPACE: the workspace folders the calling window holds (canonical); a pattern that
    // begins with it matches below any of them.
    std::vector<std::filesystem::path> workspaces;
};

// home_dir() and the temporary folder, each resolved to its canonical form so that they compare
// with canonical paths.
ScopeVars scope_vars_from_environment();

// What a file-system command does to the paths it is given. Commands that create, write,
// rename or remove are held to the scopes of their own grants: the plugin's global scope, which
// admits reading almost anywhere, does not admit changes.
enum class FsAccess { read, modify };
FsAccess fs_access(std::string_view command);  // the command's name, "write_file"

// Whether a file-system command of `plugin_key` may act on `canonical_path` (absolute, symlinks
// resolved): no deny pattern of the plugin's global scope (for reading only) or of the attached
// command scopes matches, and an allow pattern of one of them does. A relative path or one with
// "." or ".." parts is refused.
bool path_allowed(const Authority& authority, std::string_view plugin_key, std::span<const std::uint64_t> scope_ids,
                  const std::filesystem::path& canonical_path, const ScopeVars& vars,
                  FsAccess access = FsAccess::read);

// The same for a URL against the "url" values ("https://*"). The scheme is compared in lower
// case, as URL schemes are case-insensitive.
bool url_allowed(const Authority& authority, std::string_view plugin_key, std::span<const std::uint64_t> scope_ids,
                 std::string_view url);

// The scope of the local-file protocol through which pages load files by path: the single
// pattern "**" with the leading-dot rule, so every absolute path none of whose parts begins
// with ".".
bool local_file_protocol_allows(const std::filesystem::path& canonical_path);

}  // namespace corvane::app::acl
