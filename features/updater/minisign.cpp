#include "features/updater/minisign.h"

#include "core/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace corvane::updater {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a text, without their "\r\n" or "\n" ends; a last empty line is dropped.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool starts_with_comment(std::string_view text) { return text.rfind("untrusted comment:", 0) == 0; }

// A text that is not minisign's own may be its Base64 (the settings and release descriptions
// carry them so, on one line).
std::string unwrapped(std::string_view text) {
    text = trimmed(text);
    if (starts_with_comment(text)) return std::string(text);
    if (auto decoded = base64_decode(text); decoded && starts_with_comment(*decoded)) return *decoded;
    return std::string(text);
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const PublicKey& key, const uint8_t* signature, const uint8_t* message, size_t size) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

// The file's BLAKE2b-512, read in pieces.
Result<std::array<uint8_t, 64>> blake2b_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read the package {}", file.string());
    std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 is not available");
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return fail("cannot read the package {}", file.string());
    std::array<uint8_t, 64> digest{};
    unsigned size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) return fail("BLAKE2b-512 failed");
    return digest;
}

Result<std::string> whole_file(const std::filesystem::path& file, uint64_t max_bytes) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec) return fail("cannot read the package {}: {}", file.string(), ec.message());
    if (size > max_bytes) return fail("the package is too large to check: {} bytes, at most {}", size, max_bytes);
    std::ifstream in(file, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return fail("cannot read the package {}", file.string());
    return bytes;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    const std::string plain = unwrapped(text);
    auto all = lines(plain);
    std::string_view key_line;
    if (all.size() == 1 && !starts_with_comment(all[0])) key_line = all[0];
    else if (all.size() == 2 && starts_with_comment(all[0])) key_line = all[1];
    else return fail("invalid public key: expected minisign's comment line and key line");
    auto bytes = base64_decode(trimmed(key_line));
    if (!bytes || bytes->size() != 42) return fail("invalid public key: the key line is not a minisign key");
    if (bytes->substr(0, 2) != "Ed") return fail("invalid public key: unknown algorithm");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    const std::string plain = unwrapped(text);
    auto all = lines(plain);
    if (all.size() != 4 || !starts_with_comment(all[0]) || all[2].rfind(kTrustedPrefix, 0) != 0)
        return fail("invalid signature: expected minisign's four lines");
    auto bytes = base64_decode(trimmed(all[1]));
    if (!bytes || bytes->size() != 74) return fail("invalid signature: the signature line is not a minisign signature");
    Signature signature;
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    if (algorithm == "ED") signature.prehashed = true;
    else if (algorithm != "Ed") return fail("invalid signature: unknown algorithm");
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    signature.trusted_comment = std::string(all[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(trimmed(all[3]));
    if (!global || global->size() != 64) return fail("invalid signature: the global signature is malformed");
    copy_into(signature.global_signature, *global);
    return signature;
}

Result<void> verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                         uint64_t max_bytes) {
    if (signature.key_id != key.key_id) return fail("the signature was made with another key");
    bool good = false;
    if (signature.prehashed) {
        auto digest = TRY(blake2b_of(file));
        good = ed25519_verify(key, signature.signature.data(), digest.data(), digest.size());
    } else {
        auto bytes = TRY(whole_file(file, max_bytes));
        good = ed25519_verify(key, signature.signature.data(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    if (!good) return fail("the signature does not match the package");
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verify(key, signature.global_signature.data(), reinterpret_cast<const uint8_t*>(signed_comment.data()),
                        signed_comment.size()))
        return fail("the signature's trusted comment does not verify");
    return ok();
}

}  // namespace corvane::updater
