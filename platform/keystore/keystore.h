#pragma once
// The operating system's key store: secrets (API keys) kept by service and account name. On
// Linux that is the Secret Service (GNOME Keyring, KWallet) through libsecret; without a session
// bus, or with CORVANE_KEYSTORE=memory, an in-memory stand-in answers instead.
#include "core/result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::keystore {

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // Nothing for a missing entry; a failure of the store itself is an error.
    virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    virtual Result<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
    virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

std::unique_ptr<KeyStore> secret_service_store();
std::unique_ptr<KeyStore> memory_store();

// The process's store: the Secret Service where a session bus is, else the stand-in.
KeyStore& default_store();

// The service under which video providers' API keys are kept, one account per provider id.
inline constexpr std::string_view kVideoKeyService = "com.velmora.corvane-pro.video";

// The key stored for a video provider, through a process-wide cache that also remembers an
// absent key; an empty value, a missing entry and a store failure all give nothing.
std::optional<std::string> video_key_get(std::string_view provider_id);
// Drops the cached answer, for the writer of a key (and tests).
void video_key_forget(std::string_view provider_id);

}  // namespace corvane::keystore
