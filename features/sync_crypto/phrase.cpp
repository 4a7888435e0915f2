#include "features/sync_crypto/sync_crypto.h"

#include "core/text.h"

#include <openssl/evp.h>

#include <unordered_map>

namespace corvane::sync_crypto {

namespace detail {
extern const std::string_view kWordListText;
}

namespace {

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

const std::unordered_map<std::string_view, unsigned>& word_index() {
    static const auto index = [] {
        std::unordered_map<std::string_view, unsigned> out;
        const auto& words = word_list();
        for (unsigned i = 0; i < words.size(); ++i) out.emplace(words[i], i);
        return out;
    }();
    return index;
}

bool bit_at(std::string_view bytes, std::size_t i) {
    return (static_cast<unsigned char>(bytes[i / 8]) >> (7 - i % 8)) & 1u;
}

// The typed words, split at every run of Unicode white space (no-break spaces included).
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        auto [c, length] = code_point_at(text, i);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace

const std::vector<std::string_view>& word_list() {
    static const auto words = [] {
        std::vector<std::string_view> out;
        std::string_view text = detail::kWordListText;
        while (!text.empty()) {
            auto end = text.find('\n');
            auto word = text.substr(0, end);
            if (!word.empty()) out.push_back(word);
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        return out;
    }();
    return words;
}

Result<std::string> phrase_from_entropy(std::string_view entropy) {
    if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0)
        return fail("mnemonic: entropy of {} bytes (16, 20, 24, 28 or 32 expected)", entropy.size());
    const auto& words = word_list();
    if (words.size() != 2048) return fail("mnemonic: the word list holds {} words", words.size());
    std::string bits_source = std::string(entropy) + sha256(entropy);
    std::size_t total_bits = entropy.size() * 8 + entropy.size() / 4;
    std::string out;
    for (std::size_t at = 0; at < total_bits; at += 11) {
        unsigned index = 0;
        for (std::size_t b = 0; b < 11; ++b) index = (index << 1) | (bit_at(bits_source, at + b) ? 1u : 0u);
        if (!out.empty()) out += ' ';
        out += words[index];
    }
    return out;
}

Result<std::string> entropy_from_phrase(std::string_view typed) {
    auto words = split_words(typed);
    auto count = words.size();
    if (count < 12 || count > 24 || count % 3 != 0) return fail(std::string(kBadPhrase));
    const auto& index = word_index();
    std::vector<unsigned> values;
    for (auto word : words) {
        auto found = index.find(word);
        if (found == index.end()) return fail(std::string(kBadPhrase));
        values.push_back(found->second);
    }
    std::size_t total_bits = count * 11;
    std::size_t checksum_bits = total_bits / 33;
    std::size_t entropy_bits = total_bits - checksum_bits;
    std::string entropy(entropy_bits / 8, '\0');
    unsigned checksum = 0;
    for (std::size_t i = 0; i < total_bits; ++i) {
        bool bit = (values[i / 11] >> (10 - i % 11)) & 1u;
        if (i < entropy_bits) {
            if (bit) entropy[i / 8] = static_cast<char>(static_cast<unsigned char>(entropy[i / 8]) | (0x80u >> (i % 8)));
        } else {
            checksum = (checksum << 1) | (bit ? 1u : 0u);
        }
    }
    auto digest = sha256(entropy);
    unsigned expected = static_cast<unsigned char>(digest[0]) >> (8 - checksum_bits);
    if (checksum != expected) return fail(std::string(kBadPhrase));
    return entropy;
}

}  // namespace corvane::sync_crypto
