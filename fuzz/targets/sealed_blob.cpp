// A sealed blob as the relay sync opens it: the bytes a relay answers, opened with this device's
// key. The input's first byte picks the form: even, the rest is a blob as it came; odd, the rest is
// a plain text that the target seals (its first 12 bytes, padded, are the nonce) and then alters
// at the place and with the bits the next two bytes give. A blob opens only when it is exactly the
// sealing of what it opens to, with its own nonce; anything else gets one of the two refusals.
#include "core/fs_write.h"
#include "features/sync_crypto/sync_crypto.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <array>
#include <cstring>

using namespace corvane;
using namespace corvane::sync_crypto;

namespace {

Key key_of(unsigned char first) {
    Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + 7 * i);
    return key;
}

const Key kKey = key_of(1);
const Key kOther = key_of(2);

// A home whose key file holds kKey, and one without a key file.
const std::filesystem::path& keyed_home() {
    static const auto home = [] {
        auto folder = fuzz::scratch_folder("sealed-home");
        std::filesystem::create_directories(folder / ".corvane");
        (void)write_file_atomic(folder / ".corvane" / "sync.key",
                                std::string_view(reinterpret_cast<const char*>(kKey.data()), kKey.size()), 0600);
        return folder;
    }();
    return home;
}

const std::filesystem::path& empty_home() {
    static const auto home = fuzz::scratch_folder("sealed-nokey");
    return home;
}

std::array<unsigned char, 12> nonce_of(std::string_view blob) {
    std::array<unsigned char, 12> nonce{};
    std::memcpy(nonce.data(), blob.data(), std::min(blob.size(), nonce.size()));
    return nonce;
}

bool refused_as(const Result<std::string>& opened, std::string_view text) { return !opened && opened.error() == text; }

// Every check an arbitrary blob must pass.
void check_blob(std::string_view blob) {
    auto opened = open_with(kKey, blob);
    if (blob.size() < kSealOverhead) {
        FUZZ_CHECK(refused_as(opened, kTooShort));
        FUZZ_CHECK(refused_as(open_with(kOther, blob), kTooShort));
        {
            fuzz::ScopedEnv home("HOME", keyed_home().string());
            FUZZ_CHECK(refused_as(open(blob), kTooShort));
        }
        fuzz::ScopedEnv home("HOME", empty_home().string());
        FUZZ_CHECK(refused_as(open(blob), kTooShort));
        return;
    }
    {
        // Opening through the key file gives what opening with its key gives.
        fuzz::ScopedEnv home("HOME", keyed_home().string());
        auto stored = open(blob);
        FUZZ_CHECK(stored.has_value() == opened.has_value());
        if (stored) FUZZ_CHECK(*stored == *opened);
        else FUZZ_CHECK(stored.error() == kCannotOpen);
    }
    {
        fuzz::ScopedEnv home("HOME", empty_home().string());
        FUZZ_CHECK(refused_as(open(blob), kNoKey));
    }
    if (!opened) {
        FUZZ_CHECK(opened.error() == kCannotOpen);
        return;
    }
    // An opened blob is the sealing of its text under its own nonce, byte for byte, and no other
    // key opens it.
    FUZZ_CHECK(opened->size() == blob.size() - kSealOverhead);
    auto again = seal_with(kKey, *opened, nonce_of(blob));
    FUZZ_CHECK(again && *again == blob);
    FUZZ_CHECK(refused_as(open_with(kOther, blob), kCannotOpen));
}

}  // namespace

CORVANE_FUZZ_TARGET(sealed_blob) {
    if (size == 0) return 0;
    const std::string_view rest = fuzz::as_text(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        check_blob(rest);
        return 0;
    }
    if (rest.size() < 2) return 0;
    const size_t place = static_cast<unsigned char>(rest[0]);
    const auto bits = static_cast<unsigned char>(rest[1]);
    const std::string_view plain = rest.substr(2);
    auto sealed = seal_with(kKey, plain, nonce_of(plain));
    FUZZ_CHECK(sealed && sealed->size() == plain.size() + kSealOverhead);
    check_blob(*sealed);
    auto opened = open_with(kKey, *sealed);
    FUZZ_CHECK(opened && *opened == plain);
    // A fresh nonce each time: two sealings of one text differ, and both open to it.
    auto fresh = seal_with(kKey, plain);
    FUZZ_CHECK(fresh && *fresh != *sealed);
    auto reopened = open_with(kKey, *fresh);
    FUZZ_CHECK(reopened && *reopened == plain);

    // One altered byte anywhere (nonce, text or tag), or a byte gone at either end, and it opens
    // no more.
    if (bits != 0) {
        std::string altered = *sealed;
        altered[place % altered.size()] = static_cast<char>(altered[place % altered.size()] ^ bits);
        FUZZ_CHECK(refused_as(open_with(kKey, altered), kCannotOpen));
        check_blob(altered);
    }
    FUZZ_CHECK(!open_with(kKey, std::string_view(*sealed).substr(1)));
    FUZZ_CHECK(!open_with(kKey, std::string_view(*sealed).substr(0, sealed->size() - 1)));
    return 0;
}
