#include "features/sync_crypto/sync_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace corvane::sync_crypto {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// Frees the cipher state, which also overwrites the expanded key, however the call ends.
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Wipes a key copy when it goes.
struct KeyHolder {
    Key key;
    ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<void> random_bytes(unsigned char* out, std::size_t size) {
    if (RAND_bytes(out, static_cast<int>(size)) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return fail("rng: {}", text);
    }
    return ok();
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Result<std::string> random_hex_id(std::size_t bytes) {
    unsigned char seed[16];
    TRY(random_bytes(seed, sizeof seed));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(seed, sizeof seed, digest, &length, EVP_sha256(), nullptr);
    return hex(std::string_view(reinterpret_cast<const char*>(digest), std::min<std::size_t>(bytes, length)));
}

Result<std::string> seal_with(const Key& key, std::string_view plain, std::optional<std::array<unsigned char, 12>> nonce) {
    std::string out(plain.size() + kSealOverhead, '\0');
    if (nonce)
        std::memcpy(out.data(), nonce->data(), kNonce);
    else
        TRY(random_bytes(bytes_of(out), kNonce));
    auto ctx = new_context();
    int length = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(out)) != 1)
        return fail("seal failed");
    // EVP takes an int length: go through the plaintext in pieces so no size overflows it.
    std::size_t done = 0;
    constexpr std::size_t kStep = std::size_t{1} << 30;
    while (done < plain.size()) {
        auto step = std::min(kStep, plain.size() - done);
        if (EVP_EncryptUpdate(ctx.get(), bytes_of(out) + kNonce + done, &length, bytes_of(plain) + done,
                              static_cast<int>(step)) != 1)
            return fail("seal failed");
        done += static_cast<std::size_t>(length);
    }
    if (EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + kNonce + done, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes_of(out) + kNonce + plain.size()) != 1)
        return fail("seal failed");
    return out;
}

Result<std::string> open_with(const Key& key, std::string_view blob) {
    if (blob.size() < kSealOverhead) return fail(std::string(kTooShort));
    auto cipher = blob.substr(kNonce, blob.size() - kSealOverhead);
    auto tag = blob.substr(blob.size() - kTag);
    std::string plain(cipher.size(), '\0');
    auto ctx = new_context();
    int length = 0;
    auto refuse = [&plain]() -> Result<std::string> {
        // Nothing decrypted leaves without a verified tag.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(std::string(kCannotOpen));
    };
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(blob)) != 1)
        return refuse();
    std::size_t done = 0;
    constexpr std::size_t kStep = std::size_t{1} << 30;
    while (done < cipher.size()) {
        auto step = std::min(kStep, cipher.size() - done);
        if (EVP_DecryptUpdate(ctx.get(), bytes_of(plain) + done, &length, bytes_of(cipher) + done,
                              static_cast<int>(step)) != 1)
            return refuse();
        done += static_cast<std::size_t>(length);
    }
    std::array<unsigned char, kTag> expected{};
    std::memcpy(expected.data(), tag.data(), kTag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, expected.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + done, &length) != 1)
        return refuse();
    return plain;
}

Result<std::string> seal(std::string_view plain) {
    auto key = load_key();
    if (!key) return fail(std::string(kNoKey));
    KeyHolder holder{*key};
    OPENSSL_cleanse(key->data(), key->size());
    return seal_with(holder.key, plain);
}

Result<std::string> open(std::string_view blob) {
    if (blob.size() < kSealOverhead) return fail(std::string(kTooShort));
    auto key = load_key();
    if (!key) return fail(std::string(kNoKey));
    KeyHolder holder{*key};
    OPENSSL_cleanse(key->data(), key->size());
    return open_with(holder.key, blob);
}

}  // namespace corvane::sync_crypto
