#include "features/updater/updater.h"

#include "core/http/http.h"
#include "core/json_record.h"
#include "core/text.h"
#include "features/updater/minisign.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace corvane::updater {

namespace fs = std::filesystem;

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Description {
    std::optional<std::string> version;
    std::optional<std::string> name;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

}  // namespace corvane::updater

template <>
struct corvane::Record<corvane::updater::PlatformEntry> {
    using T = corvane::updater::PlatformEntry;
    static constexpr std::string_view name = "PlatformEntry";
    static constexpr auto fields = std::tuple{field("url", &T::url, required), field("signature", &T::signature, required)};
};

template <>
struct corvane::Record<corvane::updater::Description> {
    using T = corvane::updater::Description;
    static constexpr std::string_view name = "ReleaseDescription";
    static constexpr auto fields = std::tuple{
        field("version", &T::version), field("name", &T::name), field("notes", &T::notes),
        field("pub_date", &T::pub_date), field("platforms", &T::platforms), field("url", &T::url),
        field("signature", &T::signature),
    };
};

namespace corvane::updater {

namespace {

// The package word of this build's packages: a gzip-compressed tar of the app's folder.
constexpr std::string_view kPackageWord = "tarball";
constexpr uint64_t kMaxDescriptionBytes = 1 << 20;

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<uint64_t> version_number(std::string_view text, std::string_view whole) {
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0') || text.size() > 18)
        return fail("invalid version `{}`", whole);
    return std::strtoull(std::string(text).c_str(), nullptr, 10);
}

std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(by, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Only https, or plain http to this machine itself (a release service under test): what the
// app installs is checked by its signature either way, but a description read in the clear
// could be held back by anyone on the way.
Result<void> allowed_address(std::string_view url) {
    if (url.rfind("https://", 0) == 0) return ok();
    if (url.rfind("http://", 0) == 0) {
        std::string_view rest = url.substr(7);
        std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
        if (host.empty()) return fail("the update address has no host");
        if (host.front() == '[') host = host.substr(0, host.find(']') + 1);
        else host = host.substr(0, host.find(':'));
        if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return ok();
    }
    return fail("the update address must be https: {}", url.substr(0, url.find('?')));
}

std::string http_failure(const http::Error& error) { return error.text; }

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> write_all(int fd, const void* data, size_t size, const fs::path& path) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write {}: {}", path.string(), std::strerror(errno));
        p += n;
        size -= static_cast<size_t>(n);
    }
    return ok();
}

// A top-level file name of a package: no folders, no "." or "..", no hidden names.
bool plain_name(std::string_view name) {
    if (name.rfind("./", 0) == 0) name.remove_prefix(2);
    return !name.empty() && name.find('/') == std::string_view::npos && name.front() != '.' && name != "..";
}

std::string plain(std::string_view name) { return std::string(name.rfind("./", 0) == 0 ? name.substr(2) : name); }

// Unpacks the package's files into `stage`, with their executable bits; answers their names in
// package order. Anything but plain regular files at the top level refuses the package.
Result<std::vector<std::string>> unpack(const fs::path& package, const fs::path& stage) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader) return fail("cannot set up the archive reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    auto reader_error = [&](std::string_view what) {
        const char* text = archive_error_string(reader.get());
        return fail("the package is damaged: {}", text ? text : what);
    };
    if (archive_read_open_filename(reader.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) return reader_error("unreadable");
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return reader_error("unreadable");
        const char* raw = archive_entry_pathname(entry);
        std::string_view name = raw ? raw : "";
        if (name == "./" || name == ".") continue;
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || !plain_name(name))
            return fail("the package holds something other than the app's files: {}", name);
        std::string file = plain(name);
        if (!seen.insert(file).second) return fail("the package holds {} twice", file);
        const fs::path target = stage / file;
        const unsigned mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        FdCloser out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode)};
        if (out.fd < 0) return fail("cannot write {}: {}", target.string(), std::strerror(errno));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read < ARCHIVE_WARN) return reader_error("unreadable");
            if (::lseek(out.fd, offset, SEEK_SET) < 0) return fail("write {}: {}", target.string(), std::strerror(errno));
            TRY(write_all(out.fd, block, size, target));
        }
        if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
            return fail("write {}: {}", target.string(), std::strerror(errno));
        names.push_back(std::move(file));
    }
    for (const auto& needed : required_files())
        if (!seen.count(needed)) return fail("the package lacks {}", needed);
    return names;
}

// Removes the staging folder and what is in it, whatever happened.
struct StageGuard {
    fs::path dir;
    ~StageGuard() {
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
};

}  // namespace

Settings settings_from_environment(Settings builtin) {
    if (const char* endpoint = std::getenv("CORVANE_UPDATE_ENDPOINT"); endpoint && *endpoint) builtin.endpoints = {endpoint};
    if (const char* key = std::getenv("CORVANE_UPDATE_PUBKEY"); key && *key) builtin.public_key = key;
    return builtin;
}

std::string SemVer::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<SemVer> parse_version(std::string_view text) {
    const std::string_view whole = text;
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    SemVer version;
    if (size_t plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        for (auto part : split(version.build, '.'))
            if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char)) return fail("invalid version `{}`", whole);
        text = text.substr(0, plus);
    }
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char) ||
                (all_digits(part) && part.size() > 1 && part.front() == '0'))
                return fail("invalid version `{}`", whole);
            version.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto numbers = split(text, '.');
    if (numbers.size() != 3) return fail("invalid version `{}`", whole);
    version.major = TRY(version_number(numbers[0], whole));
    version.minor = TRY(version_number(numbers[1], whole));
    version.patch = TRY(version_number(numbers[2], whole));
    return version;
}

int compare(const SemVer& a, const SemVer& b) {
    auto three = [](const SemVer& v) { return std::tuple{v.major, v.minor, v.patch}; };
    if (three(a) != three(b)) return three(a) < three(b) ? -1 : 1;
    // A version with pre-release identifiers comes before the release itself.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        if (x == y) continue;
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            return x < y ? -1 : 1;
        }
        // Numeric identifiers come before alphanumeric ones.
        if (xn != yn) return xn ? -1 : 1;
        return x < y ? -1 : 1;
    }
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

std::string processor_word() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv)
    return "riscv64";
#else
    return "unknown";
#endif
}

std::vector<std::string> target_names() {
    const std::string base = "linux-" + processor_word();
    return {base + "-" + std::string(kPackageWord), base};
}

Result<Release> read_release(std::string_view text, const std::vector<std::string>& targets) {
    auto description = parse_record<Description>(text);
    if (!description) return fail("the release description does not read: {}", description.error());
    const auto& version_text = description->version ? description->version : description->name;
    if (!version_text) return fail("the release description has no version");
    Release release;
    release.version = TRY(parse_version(*version_text));
    release.notes = description->notes.value_or("");
    release.pub_date = description->pub_date;
    release.raw_json = std::string(text);
    if (description->platforms) {
        for (const auto& target : targets) {
            auto found = description->platforms->find(target);
            if (found == description->platforms->end()) continue;
            release.url = found->second.url;
            release.signature = found->second.signature;
            return release;
        }
        std::string names;
        for (size_t i = 0; i < targets.size(); ++i) names += (i ? " or " : "") + targets[i];
        return fail("the release description names no package for {}", names);
    }
    if (!description->url || !description->signature) return fail("the release description names no package");
    release.url = *description->url;
    release.signature = *description->signature;
    return release;
}

Result<std::optional<Release>> check(const Settings& settings, const SemVer& current, const CheckOptions& options) {
    if (settings.endpoints.empty()) return fail("no update endpoint is set");
    std::string last_failure;
    for (const auto& endpoint : settings.endpoints) {
        if (auto allowed = allowed_address(endpoint); !allowed) {
            last_failure = allowed.error();
            continue;
        }
        http::Request request{.url = endpoint};
        request.headers = {{"Accept", "application/json"}};
        request.timeouts.connect = options.timeout;
        request.timeouts.total = options.timeout;
        request.max_redirects = 5;
        auto answer = http::send(request, http::IntoMemory{kMaxDescriptionBytes});
        if (!answer) {
            last_failure = fmt::format("the release service did not answer: {}", http_failure(answer.error()));
            continue;
        }
        // No content: the service knows of nothing newer.
        if (answer->status == 204) return std::optional<Release>{};
        if (answer->status < 200 || answer->status > 299) {
            last_failure = fmt::format("the release service answered {}", http::status_text(answer->status));
            continue;
        }
        auto release = TRY(read_release(answer->body, target_names()));
        if (compare(release.version, current) <= 0) return std::optional<Release>{};
        return std::optional<Release>{std::move(release)};
    }
    return fail("{}", last_failure);
}

Result<void> download(const Release& release, const Settings& settings, const fs::path& into,
                      const DownloadEvents& events, const DownloadOptions& options) {
    // Everything that can refuse the package without the network is checked first.
    const auto key = TRY(parse_public_key(settings.public_key));
    const auto signature = TRY(parse_signature(release.signature));
    TRY(allowed_address(release.url));

    http::Request request{.url = release.url};
    request.timeouts.connect = std::chrono::milliseconds(30'000);
    request.timeouts.silence = options.silence;
    request.max_redirects = 5;
    bool started = false;
    uint64_t reported = 0;
    request.on_progress = [&](const http::Progress& progress) {
        if (!started && (progress.receive_total > 0 || progress.received > 0)) {
            started = true;
            if (events.started)
                events.started(progress.receive_total ? std::optional<uint64_t>(progress.receive_total) : std::nullopt);
        }
        if (progress.received > reported) {
            if (events.progress) events.progress(progress.received - reported);
            reported = progress.received;
        }
    };
    auto answer = http::send(request, http::IntoFile{.path = into, .max_bytes = options.max_bytes, .mode = 0600});
    if (!answer) return fail("the download failed: {}", http_failure(answer.error()));
    if (answer->status < 200 || answer->status > 299)
        return fail("the download failed: the server answered {}", http::status_text(answer->status));
    if (!started && events.started) events.started(std::nullopt);
    if (events.finished) events.finished();
    if (auto verified = verify_file(into, signature, key, options.max_bytes); !verified) {
        std::error_code ignored;
        fs::remove(into, ignored);
        return Failure(verified.error());
    }
    return ok();
}

const std::vector<std::string>& required_files() {
    static const std::vector<std::string> files{"corvane", "libcorvane-app.so", "libcorvane-gtk.so"};
    return files;
}

Result<void> install(const fs::path& package, const fs::path& app_dir) {
    // One install at a time per app folder, whichever running app starts it; the lock goes with
    // the descriptor, however the process ends.
    FdCloser lock{::open(app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (lock.fd < 0) return fail("cannot read the app's folder {}: {}", app_dir.string(), std::strerror(errno));
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return fail("another update of {} is under way", app_dir.string());
    // What an install that was cut off (the machine went down) left behind.
    std::error_code swept;
    for (const auto& entry : fs::directory_iterator(app_dir, swept)) {
        const std::string name = entry.path().filename().string();
        std::error_code ignored;
        if (name.rfind(".corvane-update-", 0) == 0 && entry.is_directory(ignored) && !entry.is_symlink(ignored))
            fs::remove_all(entry.path(), ignored);
    }
    // The staging folder lies in the app's folder, so each file moves into place by a rename on
    // one file system: a file is either the old one or the new one, never half of either.
    std::string pattern = (app_dir / ".corvane-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return fail("cannot write the app's folder {}: {}", app_dir.string(), std::strerror(errno));
    StageGuard guard{pattern};
    const fs::path stage = pattern;
    const fs::path old_files = stage / ".old";
    std::error_code ec;
    fs::create_directory(old_files, ec);
    if (ec) return fail("cannot write the app's folder {}: {}", app_dir.string(), ec.message());

    const auto names = TRY(unpack(package, stage));

    // Each old file is kept (as a second link, so its name never goes missing) before the new
    // one is renamed over it; on a failure the kept ones go back and the new ones that had no
    // old one go away.
    struct Done {
        std::string name;
        bool had_old;
    };
    std::vector<Done> done;
    auto roll_back = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            std::error_code ignored;
            if (it->had_old) fs::rename(old_files / it->name, app_dir / it->name, ignored);
            else fs::remove(app_dir / it->name, ignored);
        }
    };
    // A refusal of the folder itself is said so, with the folder: the person can fix that.
    auto failed = [&](const fs::path& current) {
        const int error = errno;
        roll_back();
        if (error == EACCES || error == EPERM || error == EROFS)
            return fail("cannot write the app's folder {}: {}", app_dir.string(), std::strerror(error));
        return fail("cannot replace {}: {}", current.string(), std::strerror(error));
    };
    for (const auto& name : names) {
        const fs::path current = app_dir / name;
        const auto type = fs::symlink_status(current, ec).type();
        const bool had_old = type != fs::file_type::not_found;
        if (type == fs::file_type::directory) {
            errno = EISDIR;
            return failed(current);
        }
        if (had_old && ::link(current.c_str(), (old_files / name).c_str()) != 0) return failed(current);
        if (::rename((stage / name).c_str(), current.c_str()) != 0) return failed(current);
        done.push_back({name, had_old});
    }
    if (int dir = ::open(app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok();
}

Result<fs::path> running_app_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the running app: {}", ec.message());
    return exe.parent_path();
}

}  // namespace corvane::updater
