#pragma once
// The sync key and what it seals. Everything that leaves the machine for the relay is sealed
// here with one 32-byte key derived from a recovery phrase; the phrase itself is handed to the
// person once and never stored, so typing it on another machine is what opens the same data
// there. The key lives in ~/.corvane/sync.key (32 raw bytes, 0600) and is read afresh on every
// seal and open, so creating, importing or forgetting a key takes effect at once.
#include "core/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::sync_crypto {

using Key = std::array<unsigned char, 32>;

// The one answer to every phrase that does not parse (66 bytes).
inline constexpr std::string_view kBadPhrase = "That phrase isn't right \u2014 check the spelling and the word order.";
inline constexpr std::string_view kNoKey = "no sync key on this device";
inline constexpr std::string_view kTooShort = "sealed blob is too short to be one";
inline constexpr std::string_view kCannotOpen = "could not open this \u2014 wrong phrase, or the data was altered";
inline constexpr std::size_t kSealOverhead = 28;  // nonce 12 + tag 16

// --- recovery phrase -------------------------------------------------------------------------

// The standard English word list, in its order (2,048 words).
const std::vector<std::string_view>& word_list();

// The mnemonic of 16, 20, 24, 28 or 32 bytes: lower-case words joined by single spaces.
Result<std::string> phrase_from_entropy(std::string_view entropy);

// The entropy a typed phrase encodes: split at runs of Unicode white space, every word a list
// word (case kept, so "Abandon" is not one), 12/15/18/21/24 words, matching checksum. Every
// failure is kBadPhrase.
Result<std::string> entropy_from_phrase(std::string_view typed);

// --- the key ---------------------------------------------------------------------------------

// Argon2id v19 over the entropy bytes, salt "mirefox.seal.r4", 64 MiB, 3 passes, one lane.
// Fails with "argon2: {}".
Result<Key> derive_key(std::string_view entropy);

// <home>/.corvane/sync.key; none without a home folder.
std::optional<std::filesystem::path> key_path();

// The stored key, read now; none for a missing, unreadable or wrongly sized file.
std::optional<Key> load_key();

// Written whole through a 0600 temporary file renamed over the old one, so the key is never
// readable by others and a failed write keeps the previous key. "~/.corvane" is made 0700.
Result<void> store_key(const Key& key);

// Removes the key file; none there is not a failure.
Result<void> forget_key();

// --- sealed blobs ----------------------------------------------------------------------------

// nonce (12, fresh) ‖ AES-256-GCM ciphertext ‖ tag (16), no associated data.
Result<std::string> seal(std::string_view plain);
Result<std::string> open(std::string_view blob);

// The same with a given key (and nonce), for callers that hold one already.
Result<std::string> seal_with(const Key& key, std::string_view plain,
                              std::optional<std::array<unsigned char, 12>> nonce = std::nullopt);
Result<std::string> open_with(const Key& key, std::string_view blob);

// --- small pieces shared with the relay client -----------------------------------------------

// Fills `out` from the system's random source; fails with "rng: {}".
Result<void> random_bytes(unsigned char* out, std::size_t size);

// The first `bytes` bytes of SHA-256 over 16 fresh random bytes, as lower-case hex.
Result<std::string> random_hex_id(std::size_t bytes);

std::string hex(std::string_view bytes);

// --- keeping the phrase ----------------------------------------------------------------------

// "{body}\n\n{phrase}\n", or "{phrase}\n" for a blank body, into a file created 0600 without
// following a link (an existing file is set to 0600 before anything is written into it).
// Fails with "save recovery file: {}".
Result<void> save_phrase_file(const std::filesystem::path& path, std::string_view phrase, std::string_view body);

// Writes the page into this process's private scratch folder as "Corvane-recovery-phrase.html"
// (0600, no link followed) and opens it with xdg-open without waiting. Answers its path.
Result<std::string> print_phrase_page(std::string_view html);

// The mail service's address: CORVANE_MAIL_BASE when set, else the built-in one.
std::string mail_base();

// POST {base}/recovery/send with {"email", "phrase", "token"}.
Result<void> send_recovery_mail(std::string_view email, std::string_view phrase, std::string_view token);

// sync_key_create, sync_key_import, sync_key_status, sync_key_forget, sync_phrase_save,
// sync_phrase_print, recovery_send_mail.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::sync_crypto
