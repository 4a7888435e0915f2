#include "features/remote/ssh_config.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/remote/ssh_home.h"

#include <system_error>
#include <unordered_set>

namespace corvane::remote {

namespace {

// The length of the character at `i` if it is white space, else 0. A byte that starts no valid
// sequence counts as one character that is not white space.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return is_white_space(b) ? 1 : 0;
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > s.size()) return 0;
    char32_t c = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        c = (c << 6) | (next & 0x3F);
    }
    return is_white_space(c) ? len : 0;
}

// The length of the character at `i`; a byte that starts no complete sequence is one on its own,
// so a stray lead byte never swallows a separator behind it.
std::size_t char_len(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return len;
}

// The words of `text` between runs of white space.
std::vector<std::string_view> config_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        if (std::size_t ws = white_space_at(text, i)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += ws;
        } else {
            if (start == std::string_view::npos) start = i;
            i += char_len(text, i);
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

std::string config_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One line read into its keyword and the raw value behind the separator, which may be white
// space, "=", or any run of both.
std::pair<std::string_view, std::string_view> split_keyword(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] != '=' && !white_space_at(line, i)) i += char_len(line, i);
    std::string_view keyword = line.substr(0, i);
    while (i < line.size()) {
        if (line[i] == '=') {
            ++i;
        } else if (std::size_t ws = white_space_at(line, i)) {
            i += ws;
        } else {
            break;
        }
    }
    return {keyword, line.substr(i)};
}

std::string expand_identity(const std::string& value, const std::filesystem::path& home) {
    if (value == "~") return home.string();
    if (value.starts_with("~/")) {
        // "~//x" still means the x in the home folder: the rest is joined as a relative path, so
        // more separators cannot turn it into a path from the root.
        std::size_t rest = value.find_first_not_of('/', 1);
        return (home / value.substr(rest == std::string::npos ? value.size() : rest)).string();
    }
    return value;
}

// The path as its pieces between separators, joined again by single ones: paths that differ
// only in doubled or trailing separators give the same key.
std::string path_key(std::string_view path) {
    std::string key = path.starts_with('/') ? "/" : "";
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        if (end > i) {
            if (!key.empty() && key.back() != '/') key += '/';
            key.append(path.substr(i, end - i));
        }
        i = end + 1;
    }
    return key;
}

}  // namespace

std::string unquote(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"')
        return std::string(trimmed.substr(1, trimmed.size() - 2));
    return std::string(trimmed);
}

std::vector<HostBlock> parse_blocks(std::string_view text) {
    std::vector<HostBlock> blocks;
    std::optional<HostBlock> open;
    bool in_match = false;
    auto close = [&] {
        if (open) blocks.push_back(std::move(*open));
        open.reset();
    };

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        // A comment starts anywhere, inside quotes too; the "\r" of a CRLF end goes with the trim.
        if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim_white_space(line);
        if (line.empty()) continue;

        auto [keyword_text, raw] = split_keyword(line);
        std::string keyword = config_ascii_lower(keyword_text);
        if (keyword == "host") {
            close();
            in_match = false;
            HostBlock block;
            for (std::string_view word : config_words(raw)) block.patterns.push_back(unquote(word));
            open = std::move(block);
        } else if (keyword == "match") {
            close();
            in_match = true;
        } else if (!in_match) {
            if (!open) open = HostBlock{{"*"}, {}};
            open->options.emplace_back(std::move(keyword), unquote(raw));
        }
    }
    close();
    return blocks;
}

bool pattern_matches(std::string_view pattern, std::string_view alias) {
    std::size_t p = 0, a = 0;
    std::size_t star = std::string_view::npos, star_alias = 0;
    while (a < alias.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == alias[a]))) {
            ++p;
            ++a;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_alias = a;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            a = ++star_alias;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool block_applies(const HostBlock& block, std::string_view alias) {
    bool any_positive = false, positive_match = false;
    for (const auto& pattern : block.patterns) {
        if (pattern.starts_with('!')) {
            if (pattern_matches(std::string_view(pattern).substr(1), alias)) return false;
        } else {
            any_positive = true;
            if (!positive_match && pattern_matches(pattern, alias)) positive_match = true;
        }
    }
    if (any_positive) return positive_match;
    return !block.patterns.empty();
}

ResolvedHost resolve(const std::vector<HostBlock>& blocks, std::string_view alias, const std::filesystem::path& home) {
    ResolvedHost out;
    out.alias = std::string(alias);
    std::optional<std::string> host_name;
    std::optional<std::uint16_t> port;
    std::unordered_set<std::string> seen_paths;
    auto first = [](std::optional<std::string>& slot, const std::string& value) {
        if (!slot) slot = value;
    };
    for (const auto& block : blocks) {
        if (!block_applies(block, alias)) continue;
        for (const auto& [key, value] : block.options) {
            if (key == "hostname") {
                first(host_name, value);
            } else if (key == "user") {
                first(out.user, value);
            } else if (key == "proxyjump") {
                first(out.proxy_jump, value);
            } else if (key == "remotecommand") {
                first(out.remote_command, value);
            } else if (key == "port") {
                if (!port) port = parse_port_number(value);
            } else if (key == "identityfile") {
                std::string path = expand_identity(value, home);
                if (seen_paths.insert(path_key(path)).second) out.identity_files.push_back(std::move(path));
            }
        }
    }
    out.host_name = host_name ? std::move(*host_name) : out.alias;
    out.port = port.value_or(22);
    return out;
}

std::vector<std::string> list_aliases(const std::vector<HostBlock>& blocks) {
    std::vector<std::string> out;
    std::unordered_set<std::string> listed;
    for (const auto& block : blocks)
        for (const auto& pattern : block.patterns) {
            if (pattern.find_first_of("*?!") != std::string::npos) continue;
            if (listed.insert(pattern).second) out.push_back(pattern);
        }
    return out;
}

std::filesystem::path ssh_config_path() { return ssh_dir() / "config"; }

std::string read_ssh_config_text() {
    auto path = ssh_config_path();
    // A pipe or a device in its place would block the reader or never end.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    auto bytes = read_file_bytes(path);
    if (!bytes || !is_valid_utf8(*bytes)) return {};
    return std::move(*bytes);
}

ResolvedHost resolve_default(std::string_view alias) {
    return resolve(parse_blocks(read_ssh_config_text()), alias, ssh_home());
}

std::vector<std::string> list_default_aliases() { return list_aliases(parse_blocks(read_ssh_config_text())); }

}  // namespace corvane::remote
