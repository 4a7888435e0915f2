// Which agent CLIs are installed and set up, the user's Gemini key in the key store with the
// Gemini CLI's matching auth mode, and images staged as files an agent can open.
#include "features/dispatch/dispatch.h"

#include "core/json_strict.h"
#include "core/fs_write.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "features/agent_config/settings_file.h"
#include "features/dep_guard/dep_guard.h"
#include "platform/keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane::dispatch {

namespace {

std::atomic<keystore::KeyStore*> test_store{nullptr};

keystore::KeyStore& key_store() {
    if (auto* store = test_store.load()) return *store;
    return keystore::default_store();
}

std::optional<std::string> nonempty_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

void set_key_store_for_tests(keystore::KeyStore* store) { test_store.store(store); }

std::vector<CliStatus> available_clis() {
    auto home = nonempty_env("HOME");
    if (!home) home = nonempty_env("USERPROFILE");
    const std::pair<const char*, const char*> clis[] = {{"claude", ".claude"}, {"codex", ".codex"}, {"gemini", ".gemini"}};
    std::vector<CliStatus> out;
    for (auto [id, dot] : clis) {
        CliStatus status;
        status.id = id;
        status.installed = dep_guard::find_on_path(id).has_value();
        if (home) {
            std::error_code ec;
            status.authed = fs::exists(fs::path(*home) / dot, ec);
        }
        out.push_back(std::move(status));
    }
    return out;
}

// ---- the Gemini key ----

std::optional<std::string> gemini_api_key() {
    auto stored = key_store().get(gemini_key_service, gemini_key_account);
    if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
    return **stored;
}

Result<fs::path> gemini_home() {
    if (const char* home = std::getenv("HOME")) return fs::path(home);
    if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
    return fail("no home directory");
}

Result<void> set_gemini_auth_type(std::string_view value) {
    fs::path home = TRY(gemini_home());
    fs::path dir = home / ".gemini";
    fs::path path = dir / "settings.json";
    // Parse first, so a file that is not an object fails before anything is created.
    std::error_code ec;
    if (fs::exists(path, ec)) {
        auto text = read_file_bytes(path);
        if (!text) return fail("read gemini settings: {}", text.error());
        if (!trim_blanks(*text).empty()) {
            auto doc = parse_strict(*text);
            if (!doc) return fail("parse gemini settings: {}", doc.error());
            if (!doc->is_object()) return fail("gemini settings.json is not a JSON object");
        }
    }
    fs::create_directories(dir, ec);
    if (ec) return fail("mkdir .gemini: {}", ec.message());
    // The same rewrite every agent settings file gets: a backup, an atomic rename, a retry when
    // someone else wrote in between.
    return agent_config::rewrite_file(
        path,
        [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
            json doc = json::object();
            if (current && !trim_blanks(*current).empty()) {
                auto parsed = parse_strict(*current);
                if (!parsed) return fail("parse gemini settings: {}", parsed.error());
                if (!parsed->is_object()) return fail("gemini settings.json is not a JSON object");
                doc = std::move(*parsed);
            }
            agent_config::set_json_path(doc, {"security", "auth", "selectedType"}, json(std::string(value)));
            return std::optional<std::string>(agent_config::dump_settings(doc));
        },
        [](const std::string& reason) { return fmt::format("read gemini settings: {}", reason); });
}

void revert_gemini_auth_type() {
    auto home = gemini_home();
    if (!home) return;
    auto text = read_file_bytes(*home / ".gemini" / "settings.json");
    if (!text) return;
    auto doc = parse_strict(*text);
    if (!doc || !doc->is_object()) return;
    auto security = doc->find("security");
    if (security == doc->end() || !security->is_object()) return;
    auto auth = security->find("auth");
    if (auth == security->end() || !auth->is_object()) return;
    auto selected = auth->find("selectedType");
    if (selected == auth->end() || !selected->is_string() || *selected != "gemini-api-key") return;
    (void)set_gemini_auth_type("oauth-personal");
}

Result<bool> gemini_set_api_key(std::string_view api_key) {
    auto& store = key_store();
    // Opening the store: a read tells whether it answers at all.
    if (auto probe = store.get(gemini_key_service, gemini_key_account); !probe) return fail("keychain: {}", probe.error());
    auto key = trim_blanks(api_key);
    if (key.empty()) {
        (void)store.remove(gemini_key_service, gemini_key_account);
        revert_gemini_auth_type();
        return false;
    }
    TRY(set_gemini_auth_type("gemini-api-key"));
    if (auto stored = store.set(gemini_key_service, gemini_key_account, key); !stored)
        return fail("keychain set: {}", stored.error());
    return true;
}

void gemini_clear_api_key() {
    (void)key_store().remove(gemini_key_service, gemini_key_account);
    revert_gemini_auth_type();
}

// ---- staged images ----

Result<fs::path> staged_images_dir() {
    fs::path dir = TRY(private_scratch_dir()) / "corvane-live-images";
    // Images from paired devices are nobody else's business: the folder is private, and a
    // symbolic link in its place is not followed.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("{}", std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("{}", "not a directory");
    return dir;
}

std::string stage_images(const std::optional<json>& images) {
    if (!images || !images->is_array() || images->empty()) return {};
    auto dir = staged_images_dir();
    if (!dir) return {};
    const auto now = std::chrono::system_clock::now();
    std::error_code ec;
    for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code time_ec;
        auto written = fs::last_write_time(it->path(), time_ec);
        if (time_ec) continue;
        auto age = now - std::chrono::file_clock::to_sys(written);
        if (age > std::chrono::seconds(86400)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    const int64_t millis = std::max<int64_t>(0, unix_millis_now());
    std::string out;
    for (size_t i = 0; i < images->size(); ++i) {
        const json& element = (*images)[i];
        if (!element.is_string()) continue;
        std::string_view text = element.get_ref<const std::string&>();
        if (auto at = text.rfind("base64,"); at != std::string_view::npos) text = text.substr(at + 7);
        auto bytes = base64_decode(text);
        if (!bytes) continue;
        const bool jpeg = bytes->size() >= 3 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
                          static_cast<unsigned char>((*bytes)[1]) == 0xD8 && static_cast<unsigned char>((*bytes)[2]) == 0xFF;
        const char* ext = jpeg ? "jpg" : "png";
        // Two calls in the same millisecond must not replace each other's images: the file is
        // created exclusively, and a taken name gets a counter.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = attempt == 0 ? fmt::format("img-{}-{}.{}", millis, i, ext)
                                            : fmt::format("img-{}-{}-{}.{}", millis, i, attempt, ext);
            fs::path path = *dir / name;
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                break;
            }
            size_t done = 0;
            bool ok = true;
            while (done < bytes->size()) {
                ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = false;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            ::close(fd);
            if (!ok) {
                ::unlink(path.c_str());
                break;
            }
            out += to_utf8_lossy(path.string());
            out += '\n';
            break;
        }
    }
    return out;
}

}  // namespace corvane::dispatch
