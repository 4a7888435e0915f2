#include "core/scratch_sweep.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "corvane-";
constexpr std::size_t kRandomPart = 6;  // mkdtemp's XXXXXX
constexpr std::size_t kRecordLimit = 256;
// Our own folders are shallow; a deeper tree is left for a person to look at rather than
// followed without end.
constexpr int kDepthLimit = 64;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool named_like_ours(std::string_view name) {
    if (name.size() != kPrefix.size() + kRandomPart || name.substr(0, kPrefix.size()) != kPrefix) return false;
    for (char c : name.substr(kPrefix.size()))
        if (!is_alnum(c)) return false;
    return true;
}

// A small file read whole, or the errno that stopped it (EFBIG past `limit` bytes). Links are
// not followed, and a FIFO in the file's place does not block.
struct SmallRead {
    std::string text;
    int error = 0;
};
SmallRead read_small(int dirfd, const char* name, std::size_t limit) {
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return {{}, errno};
    SmallRead read;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, errno};
        if (n == 0) return read;
        read.text.append(buffer, static_cast<std::size_t>(n));
        if (read.text.size() > limit) return {{}, EFBIG};
    }
}

std::optional<std::string> read_proc(const char* path) {
    auto read = read_small(AT_FDCWD, path, 4096);
    if (read.error) return std::nullopt;
    return std::move(read.text);
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

struct StatLine {
    std::int64_t pid = 0;
    std::uint64_t start_ticks = 0;
};

// "<pid> (<command>) <state> ... <starttime> ...": the command may hold spaces and brackets, so
// the fields are counted from the last ")".
std::optional<StatLine> parse_stat_line(std::string_view text) {
    std::size_t open = text.find(" (");
    std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatLine line;
    if (!parse_number(text.substr(0, open), line.pid)) return std::nullopt;
    auto fields = split_spaces(text.substr(close + 1));
    constexpr std::size_t kStartField = 22 - 3;  // fields after the command start at the third
    if (fields.size() <= kStartField || !parse_number(fields[kStartField], line.start_ticks)) return std::nullopt;
    return line;
}

std::string trimmed_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<std::string> pid_namespace_of_self() {
    char buffer[64];
    ssize_t n = ::readlink("/proc/self/ns/pid", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

enum class Liveness { alive, gone, unknown };

// Whether the process a record names still runs. A zombie counts as running: its folder is not
// used any more, but the caller that has not collected it yet may still look at it.
Liveness liveness(const ScratchOwner& owner, const ScratchOwner& self) {
    if (owner.boot_id != self.boot_id) return Liveness::gone;  // every process of that boot ended
    if (owner.pid_namespace != self.pid_namespace) return Liveness::unknown;
    if (owner.pid <= 0) return Liveness::unknown;
    std::string path = "/proc/" + std::to_string(owner.pid) + "/stat";
    auto read = read_small(AT_FDCWD, path.c_str(), 4096);
    if (read.error == ENOENT || read.error == ESRCH) return Liveness::gone;
    auto line = read.error ? std::nullopt : parse_stat_line(read.text);
    if (!line || line->pid != owner.pid) return Liveness::unknown;
    return line->start_ticks == owner.start_ticks ? Liveness::alive : Liveness::gone;
}

}  // namespace

std::optional<ScratchOwner> this_process_owner() {
    auto stat = read_proc("/proc/self/stat");
    auto boot = read_proc("/proc/sys/kernel/random/boot_id");
    auto ns = pid_namespace_of_self();
    if (!stat || !boot || !ns) return std::nullopt;
    auto line = parse_stat_line(*stat);
    if (!line) return std::nullopt;
    ScratchOwner owner{line->pid, line->start_ticks, trimmed_line(std::move(*boot)), std::move(*ns)};
    if (!is_token(owner.boot_id) || !is_token(owner.pid_namespace)) return std::nullopt;
    return owner;
}

std::string format_owner_record(const ScratchOwner& owner) {
    return std::to_string(owner.pid) + ' ' + std::to_string(owner.start_ticks) + ' ' + owner.boot_id + ' ' +
           owner.pid_namespace + '\n';
}

std::optional<ScratchOwner> parse_owner_record(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    auto fields = split_spaces(text);
    if (fields.size() != 4 || text.find("  ") != std::string_view::npos) return std::nullopt;
    ScratchOwner owner;
    if (!parse_number(fields[0], owner.pid) || owner.pid <= 0) return std::nullopt;
    if (!parse_number(fields[1], owner.start_ticks)) return std::nullopt;
    if (!is_token(fields[2]) || !is_token(fields[3])) return std::nullopt;
    owner.boot_id = std::string(fields[2]);
    owner.pid_namespace = std::string(fields[3]);
    return owner;
}

void write_scratch_owner(const fs::path& dir) {
    auto owner = this_process_owner();
    if (!owner) return;
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return;
    std::string name(kScratchOwnerFile);
    UniqueFd fd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    // One short write; a record cut short lacks its final newline and reads as no record.
    const std::string text = format_owner_record(*owner);
    (void)!::write(fd.get(), text.data(), text.size());
}

namespace {

std::vector<std::string> entry_names(int dir, bool (*wanted)(const dirent&)) {
    std::vector<std::string> names;
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (wanted(*entry)) names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

// Empties the folder open as `dir` without following any link: a link is removed as a link, a
// sub-folder is opened with O_NOFOLLOW and emptied before it goes. `last`, when given, goes after
// everything else. False when something stayed.
bool empty_folder(int dir, int depth, const char* last) {
    bool emptied = true;
    for (const auto& name : entry_names(dir, [](const dirent&) { return true; })) {
        if (last && name == last) continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR || depth >= kDepthLimit) {
            emptied = false;
            continue;
        }
        UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (sub.get() < 0 || ::fstat(sub.get(), &st) != 0) {
            emptied = false;
            continue;
        }
        // A folder made read-only (git makes some) still has to be emptied.
        if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(sub.get(), (st.st_mode & 07777) | S_IRWXU);
        if (!empty_folder(sub.get(), depth + 1, nullptr) ||
            (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT))
            emptied = false;
    }
    if (last && emptied && ::unlinkat(dir, last, 0) != 0 && errno != ENOENT) emptied = false;
    return emptied;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void sweep_folder(int base, const std::string& name, uid_t uid, const ScratchOwner& self) {
    struct stat st {};
    if (::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700) return;
    UniqueFd dir(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (dir.get() < 0 || ::fstat(dir.get(), &opened) != 0 || !same_file(st, opened)) return;

    const std::string record_name(kScratchOwnerFile);
    auto record = read_small(dir.get(), record_name.c_str(), kRecordLimit);
    if (record.error) return;
    auto owner = parse_owner_record(record.text);
    if (!owner || liveness(*owner, self) != Liveness::gone) return;

    if (!empty_folder(dir.get(), 0, record_name.c_str())) return;
    // Only an empty folder can go by name, so whatever holds the name now is never emptied; the
    // check keeps another empty folder that took the name meanwhile.
    struct stat now {};
    if (::fstatat(base, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, now))
        (void)::unlinkat(base, name.c_str(), AT_REMOVEDIR);
}

void sweep(int base) {
    // Names decide first, so a temporary folder full of other programs' files costs one listing.
    auto names = entry_names(base, [](const dirent& entry) {
        return (entry.d_type == DT_DIR || entry.d_type == DT_UNKNOWN) && named_like_ours(entry.d_name);
    });
    if (names.empty()) return;
    auto self = this_process_owner();
    if (!self) return;
    const uid_t uid = ::geteuid();
    for (const auto& name : names) sweep_folder(base, name, uid, *self);
}

}  // namespace

namespace {

// The pid of an atomic write's temporary file: "<name>.<pid>.<counter>.tmp" with a name of its
// own; nothing for any other name.
std::optional<long> atomic_temporary_writer(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix)) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    std::size_t counter_dot = stem.rfind('.');
    if (counter_dot == std::string_view::npos || counter_dot == 0) return std::nullopt;
    std::size_t pid_dot = stem.rfind('.', counter_dot - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    return pid_of_pid_dot_counter(stem.substr(pid_dot + 1));
}

// When the process `pid` started, in seconds since 1970; none when /proc does not tell.
std::optional<std::int64_t> process_start_seconds(long pid) {
    auto stat = read_proc(("/proc/" + std::to_string(pid) + "/stat").c_str());
    auto line = stat ? parse_stat_line(*stat) : std::nullopt;
    auto system = read_proc("/proc/stat");
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!line || line->pid != pid || !system || ticks_per_second <= 0) return std::nullopt;
    std::size_t at = system->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*system).substr(at + 7);
    std::int64_t boot = 0;
    if (!parse_number(rest.substr(0, rest.find('\n')), boot)) return std::nullopt;
    return boot + static_cast<std::int64_t>(line->start_ticks / static_cast<std::uint64_t>(ticks_per_second));
}

// Whether the writer of a file last written at `written` (seconds since 1970) is gone. A process
// of that id that started later is another one: its id was reused. Two seconds spare the
// roundings of the boot time and of the start ticks.
bool writer_gone(long pid, std::int64_t written) {
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    auto started = process_start_seconds(pid);
    return started && *started > written + 2;
}

void sweep_temporaries(int dir, int depth, uid_t uid) {
    for (const auto& name : entry_names(dir, [](const dirent&) { return true; })) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != uid) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth <= 0) continue;
            UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() >= 0) sweep_temporaries(sub.get(), depth - 1, uid);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        auto pid = atomic_temporary_writer(name);
        if (pid && writer_gone(*pid, static_cast<std::int64_t>(st.st_mtim.tv_sec))) (void)::unlinkat(dir, name.c_str(), 0);
    }
}

}  // namespace

void remove_dead_atomic_temporaries(const fs::path& dir, int depth) {
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() >= 0) sweep_temporaries(folder.get(), depth, ::geteuid());
}

void remove_dead_atomic_temporaries() {
    for (auto dir : {user_state_dir(), app_data_dir()})
        if (dir) remove_dead_atomic_temporaries(*dir);
}

void remove_dead_scratch_dirs(const fs::path& base) {
    UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) sweep(dir.get());
}

void remove_dead_scratch_dirs() {
    for (const auto& base : private_scratch_bases()) {
        UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) continue;
        sweep(dir.get());
        return;
    }
}

}  // namespace corvane
