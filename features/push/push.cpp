#include "features/push/push.h"

#include "core/fs_write.h"
#include "core/http/http.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>

namespace corvane::push {

namespace {

constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::chrono::seconds kIdleLimit{30};  // a peer that stalls this long mid-answer is given up

struct CachedToken {
    std::string client_email;
    std::string token_uri;
    std::string token;
    int64_t expires = 0;
};

std::mutex g_cache_mutex;
std::optional<CachedToken> g_cache;

std::string openssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string base64url(std::string_view bytes) {
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

http::Timeouts push_timeouts() {
    http::Timeouts timeouts;
    timeouts.connect = kConnectLimit;
    timeouts.idle = kIdleLimit;
    return timeouts;
}

std::string token_uri_of(const ServiceAccount& account) {
    return account.token_uri.value_or(std::string(kDefaultTokenUri));
}

}  // namespace

std::optional<fs::path> corvane_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane";
}

bool is_configured() {
    auto dir = corvane_dir();
    if (!dir) return false;
    std::error_code ec;
    return fs::is_regular_file(*dir / "fcm-service-account.json", ec);
}

std::mutex& registry_lock() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

Registry load_registry() {
    auto dir = corvane_dir();
    if (!dir) return {};
    auto text = read_file_bytes(*dir / "push-tokens.json");
    if (!text) return {};
    auto registry = parse_record<Registry>(*text);
    return registry ? std::move(*registry) : Registry{};
}

Result<Registry> read_registry() {
    auto dir = corvane_dir();
    if (!dir) return Registry{};
    const fs::path path = *dir / "push-tokens.json";
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return Registry{};
    auto text = read_file_bytes(path);
    if (!text) return fail("push registry unreadable: {}", text.error());
    auto registry = parse_record<Registry>(*text);
    if (!registry) return fail("push registry unreadable: {}", registry.error());
    return std::move(*registry);
}

std::vector<std::string> tokens() {
    std::lock_guard lock(registry_lock());
    std::vector<std::string> out;
    for (const auto& [id, device] : load_registry().devices) out.push_back(device.token);
    return out;
}

std::string fcm_base() {
    const char* base = std::getenv("CORVANE_FCM_BASE");
    if (base && *base) return base;
    return std::string(kDefaultFcmBase);
}

std::string jwt_claims(const ServiceAccount& account, int64_t iat) {
    ordered_json claims = ordered_json::object();
    claims["iss"] = account.client_email;
    claims["scope"] = kScope;
    claims["aud"] = token_uri_of(account);
    claims["iat"] = iat;
    claims["exp"] = iat + 3600;
    return claims.dump();
}

Result<std::string> sign_jwt(const std::string& private_key_pem, const std::string& claims) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(private_key_pem.data(), int(private_key_pem.size())),
                                                  &BIO_free);
    if (!bio) return fail("service-account private key unreadable: {}", openssl_error());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return fail("service-account private key unreadable: {}", key ? "not an RSA key" : openssl_error());
    const std::string input = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        return fail("jwt: {}", openssl_error());
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        return fail("jwt: {}", openssl_error());
    signature.resize(length);
    return input + "." + base64url(signature);
}

Result<std::string> access_token(const ServiceAccount& account) {
    const std::string uri = token_uri_of(account);
    {
        std::lock_guard lock(g_cache_mutex);
        if (g_cache && g_cache->client_email == account.client_email && g_cache->token_uri == uri &&
            unix_seconds_now() < g_cache->expires - 60)
            return g_cache->token;
    }
    const int64_t now = std::max<int64_t>(unix_seconds_now(), 0);
    const std::string assertion = TRY(sign_jwt(account.private_key, jwt_claims(account, now)));
    http::Request request;
    request.method = "POST";
    request.url = uri;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = http::encode_form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}});
    request.timeouts = push_timeouts();
    auto answer = http::send(request, http::IntoMemory{1 << 20});
    if (!answer) return fail("oauth request: {}", answer.error().text);
    auto body = parse_strict(answer->body);
    if (!body) return fail("oauth body: {}", body.error());
    if (answer->status < 200 || answer->status > 299)
        return fail("oauth {}: {}", http::status_text(answer->status), body->dump(-1, ' ', false, json::error_handler_t::replace));
    auto it = body->find("access_token");
    if (it == body->end() || !it->is_string()) return fail("oauth response had no access_token");
    std::string token = it->get<std::string>();
    std::lock_guard lock(g_cache_mutex);
    g_cache = CachedToken{account.client_email, uri, token, now + 3600};
    return token;
}

Result<void> send_to_token(const std::string& token, const std::string& title, const std::string& body) {
    auto dir = corvane_dir();
    if (!dir) return fail("no HOME");
    auto text = read_file_bytes(*dir / "fcm-service-account.json");
    if (!text) {
        // The reader's text starts "read {path}: "; the message keeps the system's part.
        const std::string& why = text.error();
        const auto colon = why.rfind(": ");
        return fail("read credential: {}", colon == std::string::npos ? why : why.substr(colon + 2));
    }
    auto account = parse_record<ServiceAccount>(*text);
    if (!account) return fail("credential is not a service account: {}", account.error());
    const std::string access = TRY(access_token(*account));
    json message = {{"message", {{"token", token}, {"notification", {{"title", title}, {"body", body}}}}}};
    http::Request request;
    request.method = "POST";
    request.url = fcm_base() + "/v1/projects/" + http::encode_path_segment(account->project_id) + "/messages:send";
    request.headers = {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json"}};
    request.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    request.timeouts = push_timeouts();
    auto answer = http::send(request, http::IntoMemory{1 << 20});
    if (!answer) return fail("fcm request: {}", answer.error().text);
    if (answer->status >= 200 && answer->status <= 299) return ok();
    const std::string reply = to_utf8_lossy(answer->body);
    return fail("fcm {}: {}", http::status_text(answer->status), first_chars(reply, 300));
}

void notify(const std::string& title, const std::string& body) {
    if (!is_configured()) return;
    const auto list = tokens();
    if (list.empty()) return;
    const std::string cut(first_chars(body, kBodyChars));
    for (const auto& token : list)
        if (auto sent = send_to_token(token, title, cut); !sent) diag("push", "send failed: {}", sent.error());
}

void forget_cached_token() {
    std::lock_guard lock(g_cache_mutex);
    g_cache.reset();
}

}  // namespace corvane::push
