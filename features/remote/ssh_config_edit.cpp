#include "features/remote/ssh_config_edit.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "features/remote/ssh_home.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace corvane::remote {

namespace fs = std::filesystem;

namespace {

// Where the leading run of white space ends.
size_t skip_white_space(std::string_view text, size_t at = 0) {
    while (at < text.size()) {
        auto [c, len] = code_point_at(text, at);
        if (!is_white_space(c)) break;
        at += len;
    }
    return at;
}

// Where the run of non-white-space starting at `at` ends.
size_t skip_word(std::string_view text, size_t at) {
    while (at < text.size()) {
        auto [c, len] = code_point_at(text, at);
        if (is_white_space(c)) break;
        at += len;
    }
    return at;
}

}  // namespace

std::string_view trim_value(std::string_view text) {
    const size_t start = skip_white_space(text);
    size_t end = start;
    for (size_t at = start; at < text.size();) {
        auto [c, len] = code_point_at(text, at);
        at += len;
        if (!is_white_space(c)) end = at;
    }
    return text.substr(start, end - start);
}

namespace {

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t at = skip_white_space(text); at < text.size(); at = skip_white_space(text, at)) {
        const size_t end = skip_word(text, at);
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

enum class Header { none, host, match };

Header header_kind(std::string_view line) {
    const std::string lowered = ascii_lower(line.substr(skip_white_space(line)));
    for (auto [keyword, kind] : {std::pair{std::string_view("host"), Header::host}, {"match", Header::match}}) {
        if (!lowered.starts_with(keyword)) continue;
        if (lowered.size() == keyword.size()) return kind;
        const char next = lowered[keyword.size()];
        if (next == ' ' || next == '\t') return kind;
    }
    return Header::none;
}

bool is_blank(std::string_view line) { return trim_value(line).empty(); }

std::optional<std::uint16_t> read_port(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || number > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

// A line break or NUL in a value would end its line early and start a directive of its own
// that ssh later obeys, so such values never reach the file.
Result<void> check_single_line(std::string_view what, std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail("{} must not contain a line break or NUL character", what);
    return {};
}

// ssh splits an unquoted value at its blanks, so a path with blanks goes in double quotes.
std::string identity_file_value(std::string_view value) {
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (quoted || value.find_first_of(" \t") == std::string_view::npos) return std::string(value);
    return fmt::format("\"{}\"", value);
}

// "{step} {path}: {reason}" from the atomic writer, reduced to the reason.
std::string reason_of(std::string_view error, const fs::path& path) {
    const std::string prefix_end = path.string() + ": ";
    const auto at = error.find(prefix_end);
    return std::string(at == std::string_view::npos ? error : error.substr(at + prefix_end.size()));
}

// The current file for a rewrite. A missing file is an empty one; a file that exists but cannot
// be read is not overwritten, so a rewrite never replaces content it did not see.
Result<std::string> current_config_for_rewrite(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("read failed: {}", ec.message());
    if (!fs::exists(status)) return std::string();
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail("read failed: {}", reason_of(bytes.error(), path));
    return std::move(*bytes);
}

void keep_backup(const std::string& previous) {
    if (previous.empty()) return;
    auto dir = backup_dir();
    if (!dir) return;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return;
    // Failures are ignored: a missing backup must not stop the user's save.
    (void)write_file_atomic(*dir / backup_file_name(std::chrono::system_clock::now()), previous, 0600);
}

}  // namespace

ParsedConfig parse(std::string_view text) {
    ParsedConfig out;
    Block* open = nullptr;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        // Every carriage return at a line's end goes: one kept there would become part of a
        // CRLF line end when written and vanish on the next read, so the file would change on
        // every save.
        while (line.ends_with('\r')) line.remove_suffix(1);

        const Header kind = header_kind(line);
        if (kind == Header::none) {
            (open ? open->lines : out.preamble).emplace_back(line);
            continue;
        }
        Block block;
        block.header = std::string(line);
        block.is_host = kind == Header::host;
        if (block.is_host) {
            auto parts = words(line);
            if (parts.size() >= 2) block.alias = std::string(parts[1]);
        }
        out.blocks.push_back(std::move(block));
        open = &out.blocks.back();
    }
    return out;
}

std::string serialize(const ParsedConfig& config) {
    std::vector<std::string_view> lines(config.preamble.begin(), config.preamble.end());
    for (const auto& block : config.blocks) {
        if (!lines.empty() && !is_blank(lines.back())) lines.emplace_back();
        lines.emplace_back(block.header);
        lines.insert(lines.end(), block.lines.begin(), block.lines.end());
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    while (text.ends_with("\n\n")) text.pop_back();
    if (!text.ends_with('\n')) text += '\n';
    return text;
}

HostForm form_of(const Block& block) {
    HostForm form;
    form.alias = block.alias;
    for (const auto& line : block.lines) {
        const std::string_view trimmed = trim_value(line);
        if (trimmed.empty() || trimmed.starts_with('#')) {
            form.extra_lines.push_back(line);
            continue;
        }
        size_t key_end = 0;
        while (key_end < trimmed.size()) {
            auto [c, len] = code_point_at(trimmed, key_end);
            if (c == '=' || is_white_space(c)) break;
            key_end += len;
        }
        const std::string keyword = ascii_lower(trimmed.substr(0, key_end));
        std::string_view value;
        if (key_end < trimmed.size()) {
            // The run skipped after the separator is made of the very characters that can end
            // the keyword, so a value written back after one blank reads the same again.
            size_t start = key_end + code_point_at(trimmed, key_end).second;
            while (start < trimmed.size()) {
                auto [c, len] = code_point_at(trimmed, start);
                if (c != '=' && !is_white_space(c)) break;
                start += len;
            }
            value = trim_value(trimmed.substr(start));
        }
        if (keyword == "hostname") form.host_name = std::string(value);
        else if (keyword == "user") form.user = std::string(value);
        else if (keyword == "identityfile") form.identity_file = std::string(value);
        else if (keyword == "remotecommand") form.remote_command = std::string(value);
        else if (keyword == "proxyjump") form.proxy_jump = std::string(value);
        else if (keyword == "port") form.port = read_port(value);
        else if (keyword == "requesttty") {
            const std::string lowered = ascii_lower(value);
            form.request_tty = lowered == "yes" || lowered == "true" || lowered == "force";
        } else form.extra_lines.push_back(line);
    }
    return form;
}

std::vector<HostForm> host_forms(const ParsedConfig& config) {
    std::vector<HostForm> out;
    for (const auto& block : config.blocks)
        if (block.is_host && !block.alias.empty() && block.alias != "*") out.push_back(form_of(block));
    return out;
}

Result<Block> block_of(const HostForm& form) {
    const std::string_view alias = trim_value(form.alias);
    if (alias.empty()) return fail("Host alias is required");
    if (words(alias).size() > 1) return fail("Host alias must be a single token (no spaces)");

    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 5> strings{{
        {"hostName", &form.host_name},
        {"user", &form.user},
        {"identityFile", &form.identity_file},
        {"remoteCommand", &form.remote_command},
        {"proxyJump", &form.proxy_jump},
    }};
    TRY(check_single_line("alias", form.alias));
    for (auto [name, value] : strings)
        if (*value) TRY(check_single_line(name, **value));
    for (size_t i = 0; i < form.extra_lines.size(); ++i)
        TRY(check_single_line(fmt::format("extra line {}", i + 1), form.extra_lines[i]));

    Block block;
    block.alias = std::string(alias);
    block.header = fmt::format("Host {}", alias);
    auto option = [&](std::string_view keyword, const std::optional<std::string>& value, bool is_path = false) {
        if (!value) return;
        const std::string_view trimmed = trim_value(*value);
        if (trimmed.empty()) return;
        block.lines.push_back(fmt::format("    {} {}", keyword, is_path ? identity_file_value(trimmed) : std::string(trimmed)));
    };
    option("HostName", form.host_name);
    if (form.port) block.lines.push_back(fmt::format("    Port {}", *form.port));
    option("User", form.user);
    option("IdentityFile", form.identity_file, true);
    option("RemoteCommand", form.remote_command);
    option("ProxyJump", form.proxy_jump);
    if (form.request_tty) block.lines.push_back(fmt::format("    RequestTTY {}", *form.request_tty ? "yes" : "no"));
    block.lines.insert(block.lines.end(), form.extra_lines.begin(), form.extra_lines.end());
    return block;
}

Result<ParsedConfig> with_saved_host(ParsedConfig config, const HostForm& form,
                                     const std::optional<std::string>& original_alias) {
    auto block = TRY(block_of(form));
    const std::string& key = original_alias ? *original_alias : form.alias;
    auto found = std::find_if(config.blocks.begin(), config.blocks.end(),
                              [&](const Block& b) { return b.is_host && b.alias == key; });
    if (found != config.blocks.end()) *found = std::move(block);
    else config.blocks.push_back(std::move(block));
    return config;
}

ParsedConfig without_host(ParsedConfig config, std::string_view alias) {
    std::erase_if(config.blocks, [&](const Block& b) { return b.is_host && b.alias == alias; });
    return config;
}

fs::path config_path() { return ssh_dir() / "config"; }

std::string read_config() {
    auto bytes = read_file_bytes(config_path());
    return bytes ? std::move(*bytes) : std::string();
}

std::optional<fs::path> backup_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane-backup" / "ssh";
}

std::string backup_file_name(std::chrono::system_clock::time_point t) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return fmt::format("ssh-config.{}-{:03}Z.prewrite", format_local_time(t, "%Y-%m-%dT%H-%M-%S"),
                       millis < 0 ? millis + 1000 : millis);
}

Result<void> write_config_at(const fs::path& path, std::string_view text) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("create ~/.ssh failed: {}", ec.message());
    }
    if (path == config_path()) {
        auto previous = read_file_bytes(path);
        if (previous) keep_backup(*previous);
    }
    // The new file has its 0600 mode from its creation and appears under its name only when
    // complete, so nobody reads it half written or while it is open to others.
    auto written = write_file_atomic(path, text, 0600);
    if (!written) {
        const std::string& error = written.error();
        const std::string reason = reason_of(error, path);
        if (error.starts_with("rename ")) return fail("rename failed: {}", reason);
        return fail("write failed: {}", reason);
    }
    return {};
}

std::vector<HostForm> ssh_config_list_hosts() { return host_forms(parse(read_config())); }

Result<void> ssh_config_save_host(const HostForm& form, const std::optional<std::string>& original_alias) {
    TRY(block_of(form));  // a refused form leaves the file as it was, even unread
    const auto path = config_path();
    auto current = TRY(current_config_for_rewrite(path));
    auto saved = TRY(with_saved_host(parse(current), form, original_alias));
    return write_config_at(path, serialize(saved));
}

Result<void> ssh_config_delete_host(std::string_view alias) {
    const auto path = config_path();
    auto current = TRY(current_config_for_rewrite(path));
    return write_config_at(path, serialize(without_host(parse(current), alias)));
}

}  // namespace corvane::remote
