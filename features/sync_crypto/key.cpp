#include "features/sync_crypto/sync_crypto.h"

#include "core/fs_write.h"
#include "core/paths.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace corvane::sync_crypto {

namespace {

// Fixed for every machine and user: the password is 128 to 256 bits of entropy already, and a
// per-user salt would stop the same phrase from opening the same data elsewhere.
constexpr std::string_view kSalt = "mirefox.seal.r4";
constexpr uint32_t kPasses = 3;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kLanes = 1;

}  // namespace

Result<Key> derive_key(std::string_view entropy) {
    Key key{};
    int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, entropy.data(), entropy.size(), kSalt.data(), kSalt.size(),
                               key.data(), key.size());
    if (rc != ARGON2_OK) {
        OPENSSL_cleanse(key.data(), key.size());
        return fail("argon2: {}", argon2_error_message(rc));
    }
    return key;
}

std::optional<fs::path> key_path() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "sync.key";
}

std::optional<Key> load_key() {
    auto path = key_path();
    if (!path) return std::nullopt;
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    // One byte more than a key is enough to tell a wrongly sized file.
    auto ec = read_to_end(fd, bytes, 33);
    ::close(fd);
    std::optional<Key> out;
    if (!ec && bytes.size() == 32) {
        out.emplace();
        std::memcpy(out->data(), bytes.data(), 32);
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

Result<void> store_key(const Key& key) {
    auto path = key_path();
    if (!path) return fail("no home directory");
    auto dir = ensure_user_state_dir();
    if (!dir) return fail("sync key dir: {}", dir.error());
    // Created 0600 from the start and renamed over the old file only once whole and synced.
    auto written = write_file_atomic(*path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
    if (!written) return fail("sync key write: {}", written.error());
    return ok();
}

Result<void> forget_key() {
    auto path = key_path();
    if (!path) return ok();
    std::error_code ec;
    (void)fs::symlink_status(*path, ec);
    if (ec) return ok();
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail("sync key remove: {}", std::strerror(errno));
    return ok();
}

}  // namespace corvane::sync_crypto
