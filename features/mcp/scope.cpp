/*
 * Decides which tools a server process offers. mcp_scope reads the scope word from the command
 * line through McpScope::parse, and scope_allows then tests a tool name against the list that
 * belongs to the scope. Scopes in JSON take another path, from_json, which is stricter: it wants
 * the exact lower-case names, where parse ignores surrounding white space and ASCII case and also
 * takes "readonly". Words that parse does not know end in the viewer scope, with a warning on
 * standard error.
 */
#include "features/mcp/scope.h"

#include "features/mcp/decode.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace corvane::mcp {

namespace {

constexpr std::string_view kScopeFlag = "--mcp-scope";

bool is_unicode_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point that starts at `pos` and its length, or nothing for a byte that does not start
// a well-formed sequence (such a byte is never white space).
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view s, size_t pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    // The high bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
    // four. A continuation byte or another pattern gives 0, and a sequence cut off by the end of
    // the text is refused before its bytes are read.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || pos + len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t i = 1; i < len; ++i) {
        auto cont = static_cast<unsigned char>(s[pos + i]);
        if ((cont >> 6) != 2) return std::nullopt;
        // Each continuation byte adds six bits: C2 A0 starts with 2, and 2 * 64 + 0x20 gives 0xA0,
        // the no-break space.
        c = (c << 6) | (cont & 0x3F);
    }
    return std::pair{c, len};
}

std::string_view trim_unicode_space(std::string_view s) {
    // Walk the code points once, remembering where the first and after the last non-space lie.
    size_t begin = s.size(), end = 0;
    for (size_t pos = 0; pos < s.size();) {
        auto cp = decode_at(s, pos);
        size_t len = cp ? cp->second : 1;
        // A malformed byte counts as text of length 1, so it is kept and the walk always moves on.
        // For " full " begin becomes 1 and end 5, which leaves "full"; if all is white space,
        // begin stays behind end and the result is empty.
        if (!cp || !is_unicode_space(cp->first)) {
            begin = std::min(begin, pos);
            end = pos + len;
        }
        pos += len;
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// Changes A to Z only, so the result does not depend on the locale and UTF-8 bytes stay as they
// are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<McpScope> from_json_name(std::string_view name) {
    if (name == "full") return McpScope::Full;
    if (name == "read-only") return McpScope::ReadOnly;
    if (name == "viewer") return McpScope::Viewer;
    return std::nullopt;
}

std::string unknown_variant(std::string_view name) {
    return fmt::format("unknown variant `{}`, expected one of `full`, `read-only`, `viewer`", name);
}

}  // namespace

std::optional<McpScope> McpScope::parse(std::string_view text) {
    std::string word = ascii_lower(trim_unicode_space(text));
    if (word == "full") return Full;
    if (word == "readonly" || word == "read-only") return ReadOnly;
    if (word == "viewer") return Viewer;
    return std::nullopt;
}

std::string_view McpScope::json_name() const {
    switch (value_) {
    case ReadOnly: return "read-only";
    case Viewer: return "viewer";
    case Full: break;
    }
    return "full";
}

Result<std::optional<McpScope>> McpScope::from_json(const json* value) {
    // An absent or null value is a success without a scope, which callers can tell from an error.
    if (!value || value->is_null()) return std::optional<McpScope>();
    if (value->is_string()) {
        const auto& name = value->get_ref<const std::string&>();
        if (auto scope = from_json_name(name)) return std::optional<McpScope>(*scope);
        return fail(unknown_variant(name));
    }
    if (value->is_object()) {
        // The object form names the scope by its only key, with null as the value: {"viewer":
        // null} means the same as "viewer".
        if (value->size() != 1) return fail("invalid value: map, expected map with a single key");
        auto member = value->begin();
        auto scope = from_json_name(member.key());
        if (!scope) return fail(unknown_variant(member.key()));
        if (const json& inner = member.value(); !inner.is_null()) return fail("invalid type: {}, expected unit", describe_found(inner));
        return std::optional<McpScope>(*scope);
    }
    return fail("invalid type: {}, expected string or map", describe_found(*value));
}

std::string unknown_scope_warning(std::string_view word) {
    return fmt::format(
        "corvane-mcp: unknown --mcp-scope value \"{}\"; serving the viewer scope (use full, read-only or viewer)\n",
        word);
}

McpScope mcp_scope(std::span<const std::string> args) {
    // The bound keeps args[i + 1] in range. The first flag that has a value decides, and later
    // ones are not looked at.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != kScopeFlag) continue;
        if (auto scope = McpScope::parse(args[i + 1])) return *scope;
        std::string warning = unknown_scope_warning(args[i + 1]);
        ssize_t ignored = ::write(STDERR_FILENO, warning.data(), warning.size());
        (void)ignored;
        return McpScope::Viewer;
    }
    return McpScope::Full;
}

// The two lists work in opposite ways: read-only allows a tool unless it is listed as blocked,
// while viewer refuses it unless it is listed as allowed. A new tool is therefore open to
// read-only and closed to viewer until a list names it.
bool scope_allows(McpScope scope, std::string_view tool) {
    switch (scope) {
    case McpScope::Full: return true;
    case McpScope::ReadOnly:
        return std::find(READ_ONLY_BLOCKED_TOOLS.begin(), READ_ONLY_BLOCKED_TOOLS.end(), tool) ==
               READ_ONLY_BLOCKED_TOOLS.end();
    case McpScope::Viewer:
        return std::find(VIEWER_ALLOWED_TOOLS.begin(), VIEWER_ALLOWED_TOOLS.end(), tool) != VIEWER_ALLOWED_TOOLS.end();
    }
    return false;
}

}  // namespace corvane::mcp
