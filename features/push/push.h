#pragma once
// Push notifications to the user's phones through Firebase Cloud Messaging (HTTP v1), signed in
// as the Google service account whose key file the user puts in ~/.corvane. Without that file
// push is off and nothing is sent. Phones register their tokens over the live channel, which
// writes the registry here under `registry_lock`.
//
// The private key, the signed assertion and access tokens never reach a log line or an error.
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::push {

namespace fs = std::filesystem;

struct PushDevice {
    std::string token;
    std::string platform;
    std::string name;
    int64_t updated_at = 0;
};

struct Registry {
    std::map<std::string, PushDevice> devices;
};

struct ServiceAccount {
    std::string project_id;
    std::string private_key;
    std::string client_email;
    std::optional<std::string> token_uri;
};

inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kDefaultFcmBase = "https://fcm.googleapis.com";
inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr size_t kBodyChars = 180;

// ~/.corvane; nothing without a home folder.
std::optional<fs::path> corvane_dir();
// The service-account key file is there as a regular file.
bool is_configured();
// Held while the registry is read for sending and while the live channel rewrites it.
std::mutex& registry_lock();
// "push-tokens.json", empty on any failure. Callers hold registry_lock().
Registry load_registry();
// The same, telling the cases apart: a missing file (or no home folder) is the empty registry;
// a file that exists but does not read or parse is the error "push registry unreadable: {}", so
// a writer can leave it as it is instead of replacing it. Callers hold registry_lock().
Result<Registry> read_registry();
// Every device's token, read under the lock.
std::vector<std::string> tokens();

// The send host: CORVANE_FCM_BASE when set, else Google's.
std::string fcm_base();

// The compact JOSE claims of an assertion issued at `iat`: iss, scope, aud, iat, exp.
std::string jwt_claims(const ServiceAccount& account, int64_t iat);
// header.claims.signature, RS256 with the account's key.
Result<std::string> sign_jwt(const std::string& private_key_pem, const std::string& claims);

// An access token, from the cache (until 60 s before its assertion's expiry) or the token
// endpoint. The cache belongs to one account: a replaced key file takes effect at once.
Result<std::string> access_token(const ServiceAccount& account);
// One message to one device.
Result<void> send_to_token(const std::string& token, const std::string& title, const std::string& body);
// One message to every registered device; each failure is one "[push] send failed: {}" line on
// standard error. Blocks: run it on the blocking pool.
void notify(const std::string& title, const std::string& body);

// Empties the access-token cache (for tests).
void forget_cached_token();

}  // namespace corvane::push

namespace corvane {
template <>
struct Record<push::PushDevice> {
    using T = push::PushDevice;
    static constexpr std::string_view name = "PushDevice";
    static constexpr auto fields = std::tuple{
        field("token", &T::token, required),
        field("platform", &T::platform),
        field("name", &T::name),
        field("updated_at", &T::updated_at),
    };
};
template <>
struct Record<push::Registry> {
    using T = push::Registry;
    static constexpr std::string_view name = "Registry";
    static constexpr auto fields = std::tuple{
        field("devices", &T::devices),
    };
};
template <>
struct Record<push::ServiceAccount> {
    using T = push::ServiceAccount;
    static constexpr std::string_view name = "ServiceAccount";
    static constexpr auto fields = std::tuple{
        field("project_id", &T::project_id, required),
        field("private_key", &T::private_key, required),
        field("client_email", &T::client_email, required),
        field("token_uri", &T::token_uri),
    };
};
}  // namespace corvane
