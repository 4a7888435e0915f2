#pragma once
// Minisign signatures of update packages, checked with OpenSSL's Ed25519 (and its BLAKE2b-512
// for the prehashed form that minisign 0.11 makes by default).
//
// The public key is carried as the Base64 of minisign's two-line public-key text:
//     untrusted comment: minisign public key 3A6C78E0DF0898F6
//     RWT2mAjf4HhsOih1UCVjGHQi+4WlGoz9gLSLOS4GPLPqvJkwT9iIEiCE
// whose second line is Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key. A
// signature is minisign's four-line signature text: an untrusted comment; Base64 of the
// algorithm ("Ed" over the file itself, "ED" over its BLAKE2b-512 hash), the key id and the
// 64-byte signature; "trusted comment: " and its text; Base64 of the global signature over the
// signature bytes followed by the trusted comment. All of it must hold: the key id must be the
// key's, and the trusted comment is signed too, so it cannot be swapped.
#include "core/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::updater {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// From the Base64 of the two-line text (the form the settings carry); also accepts the
// two-line text itself or its key line alone.
Result<PublicKey> parse_public_key(std::string_view text);

struct Signature {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 of the file
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// From the signature text, or from its Base64 (the form a release description carries).
Result<Signature> parse_signature(std::string_view text);

// Checks `file` against `signature` and `key`: "the signature was made with another key" when
// the key ids differ, "the signature does not match the package" when the file's does not
// verify, "the signature's trusted comment does not verify" for the global one. Reads the file
// in pieces for the prehashed form; the plain form needs it whole, up to `max_bytes`.
Result<void> verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                         uint64_t max_bytes = uint64_t{1} << 30);

}  // namespace corvane::updater
