#include "features/files/mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::files {

namespace {

// "/a//b/./c/" → "/a/b/c": the components that matter for comparing, joined by one separator.
std::string component_key(std::string_view path) {
    std::string key;
    if (path.starts_with('/')) key = "/";
    size_t i = 0;
    while (i < path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") {
            if (!key.empty() && key.back() != '/') key += '/';
            key += part;
        }
        i = end + 1;
    }
    return key;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i <= line.size()) {
        size_t end = line.find(' ', i);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    return fields;
}

// The kernel writes space, tab, newline and backslash in paths as "\ooo".
std::string unescape_octal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
            is_octal(text[i + 3])) {
            int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            if (value <= 0xFF) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 16384> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<size_t>(n));
        // A mount table this large is not one we can trust to be complete or sane.
        if (text.size() > (64u << 20)) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

void MountPointSet::insert(std::string_view path) { keys_.insert(component_key(path)); }

bool MountPointSet::contains(std::string_view path) const {
    return !keys_.empty() && keys_.count(component_key(path)) > 0;
}

bool is_network_fs_type(std::string_view type) {
    static constexpr std::string_view kTypes[] = {
        "nfs", "cifs", "smbfs", "afpfs", "webdav",  // the names other systems report
        "nfs4", "smb3", "fuse.sshfs", "davfs", "fuse.davfs2",
    };
    for (auto t : kTypes)
        if (t == type) return true;
    return false;
}

MountPointSet parse_mountinfo(std::string_view text) {
    MountPointSet set;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);

        auto fields = split_fields(line);
        // The optional fields end at a lone "-"; it can come no earlier than the seventh field.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 1 >= fields.size()) continue;
        if (fields[4].empty() || fields[separator + 1].empty()) continue;
        if (is_network_fs_type(fields[separator + 1])) set.insert(unescape_octal(fields[4]));
    }
    return set;
}

MountPointSet network_mount_points(const std::filesystem::path& mountinfo, std::chrono::milliseconds limit) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    try {
        std::thread([answer, mountinfo] {
            try {
                answer->set_value(read_whole(mountinfo));
            } catch (...) {
                answer->set_value(std::nullopt);
            }
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    if (future.wait_for(limit) != std::future_status::ready) return {};
    auto text = future.get();
    if (!text) return {};
    return parse_mountinfo(*text);
}

}  // namespace corvane::files
