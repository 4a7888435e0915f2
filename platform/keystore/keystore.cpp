#include "platform/keystore/keystore.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace corvane::keystore {

namespace {

// The schema that secret-tool and other Secret Service clients use for "service"/"account" pairs.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

Failure take_error(GError* error) {
    std::string text = error && error->message ? error->message : "key store failure";
    if (error) g_error_free(error);
    return fail("{}", text);
}

class SecretServiceStore final : public KeyStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        GError* error = nullptr;
        std::string s(service), a(account);
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) return take_error(error);
        if (!secret) return std::optional<std::string>();
        std::string out(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(out));
    }

    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        GError* error = nullptr;
        std::string s(service), a(account), v(secret);
        std::string label = s + " " + a;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error, "service",
                                   s.c_str(), "account", a.c_str(), nullptr);
        if (error) return take_error(error);
        return ok();
    }

    Result<void> remove(std::string_view service, std::string_view account) override {
        GError* error = nullptr;
        std::string s(service), a(account);
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) return take_error(error);
        return ok();
    }
};

class MemoryStore final : public KeyStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto it = secrets_.find({std::string(service), std::string(account)});
        if (it == secrets_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        secrets_[{std::string(service), std::string(account)}] = std::string(secret);
        return ok();
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        secrets_.erase({std::string(service), std::string(account)});
        return ok();
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

std::mutex cache_mutex;
std::map<std::string, std::optional<std::string>, std::less<>> cache;

}  // namespace

std::unique_ptr<KeyStore> secret_service_store() { return std::make_unique<SecretServiceStore>(); }
std::unique_ptr<KeyStore> memory_store() { return std::make_unique<MemoryStore>(); }

KeyStore& default_store() {
    static std::unique_ptr<KeyStore> store = [] {
        const char* choice = std::getenv("CORVANE_KEYSTORE");
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        bool memory = (choice && std::string_view(choice) == "memory") || !bus || !*bus;
        return memory ? memory_store() : secret_service_store();
    }();
    return *store;
}

std::optional<std::string> video_key_get(std::string_view provider_id) {
    {
        std::lock_guard lock(cache_mutex);
        if (auto it = cache.find(provider_id); it != cache.end()) return it->second;
    }
    // The store is asked without the lock: a slow keyring must not hold up every other
    // provider's lookup. Two callers that miss at once both ask; the later answer stays.
    std::optional<std::string> key;
    if (auto stored = default_store().get(kVideoKeyService, provider_id); stored && *stored && !(*stored)->empty())
        key = std::move(**stored);
    std::lock_guard lock(cache_mutex);
    cache.insert_or_assign(std::string(provider_id), key);
    return key;
}

void video_key_forget(std::string_view provider_id) {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(provider_id); it != cache.end()) cache.erase(it);
}

}  // namespace corvane::keystore
