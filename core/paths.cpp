#include "core/paths.h"

#include "core/scratch_sweep.h"
#include "core/text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }
namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

bool usable_dir(const std::string& dir) {
    struct stat st{};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto home = non_empty_env("HOME")) return fs::path(*home);
    if (auto profile = non_empty_env("USERPROFILE")) return fs::path(*profile);
    return std::nullopt;
}

std::optional<fs::path> account_home_dir() {
    if (auto home = non_empty_env("HOME")) return fs::path(*home);
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        return fs::path(found->pw_dir);
    }
}

Result<fs::path> user_state_dir() {
    auto home = home_dir();
    if (!home) return fail("home directory not found");
    return *home / ".corvane";
}

Result<fs::path> ensure_user_state_dir() {
    auto dir = TRY(user_state_dir());
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    if (err == EEXIST) err = ENOTDIR;
    return fail("create {}: {}", dir.string(), std::strerror(err));
}

fs::path workspace_state_dir(const fs::path& workspace) { return workspace / ".corvane"; }

Result<fs::path> app_data_dir() {
    static constexpr std::string_view identifier = "com.velmora.corvane-pro";
    // A relative value is invalid by the XDG rules and is ignored.
    if (auto xdg = non_empty_env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / identifier;
    auto home = home_dir();
    if (!home) return fail("unknown path");
    return *home / ".local" / "share" / identifier;
}

std::vector<fs::path> private_scratch_bases() {
    std::vector<fs::path> bases;
    if (auto runtime = non_empty_env("XDG_RUNTIME_DIR"); runtime && usable_dir(*runtime))
        bases.push_back(*runtime);
    if (auto tmp = non_empty_env("TMPDIR")) bases.push_back(*tmp);
    bases.push_back("/tmp");
    return bases;
}

Result<fs::path> make_private_scratch_dir() {
    std::string last_error;
    for (const auto& base : private_scratch_bases()) {
        std::string templ = (base / "corvane-XXXXXX").string();
        if (mkdtemp(templ.data())) {
            write_scratch_owner(templ);
            return fs::path(templ);
        }
        last_error = fmt::format("create private folder in {}: {}", base.string(), std::strerror(errno));
    }
    return fail(std::move(last_error));
}

namespace {

// A mutex rather than call_once: a failed attempt must leave the next caller free to retry, and
// the folder can be removed again at exit.
struct ScratchDir {
    std::mutex mutex;
    std::optional<fs::path> created;
};

ScratchDir& scratch_dir() {
    static ScratchDir* dir = new ScratchDir;  // never destroyed: threads may ask for it at exit
    return *dir;
}

}  // namespace

Result<fs::path> private_scratch_dir() {
    ScratchDir& dir = scratch_dir();
    std::lock_guard lock(dir.mutex);
    if (!dir.created) dir.created = TRY(make_private_scratch_dir());
    return *dir.created;
}

void remove_private_scratch_dir() {
    ScratchDir& dir = scratch_dir();
    std::lock_guard lock(dir.mutex);
    if (!dir.created) return;
    std::error_code ec;
    fs::remove_all(*dir.created, ec);  // links inside are removed, never followed
    dir.created.reset();
}

}  // namespace corvane
