// Reading a typed recovery phrase: any text. A phrase that parses encodes back to the same words
// (one space between them), and its entropy is one of the five lengths; with a first byte of
// 0xff the rest is taken as entropy instead, whose phrase must parse back to it.
#include "core/text.h"
#include "features/sync_crypto/sync_crypto.h"
#include "fuzz/fuzz_target.h"

#include <string>
#include <vector>

using namespace corvane;

namespace {

std::string words_of(std::string_view text) {
    std::string out;
    std::string word;
    std::size_t i = 0;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    while (i < text.size()) {
        auto [c, length] = code_point_at(text, i);
        if (is_white_space(c)) flush();
        else word.append(text.substr(i, length));
        i += length;
    }
    flush();
    return out;
}

}  // namespace

CORVANE_FUZZ_TARGET(recovery_phrase) {
    auto text = fuzz::as_text(data, size);
    if (size > 0 && data[0] == 0xff) {
        auto entropy = text.substr(1);
        auto phrase = sync_crypto::phrase_from_entropy(entropy);
        const auto n = entropy.size();
        FUZZ_CHECK(phrase.has_value() == (n >= 16 && n <= 32 && n % 4 == 0));
        if (!phrase) return 0;
        auto back = sync_crypto::entropy_from_phrase(*phrase);
        FUZZ_CHECK(back.has_value() && *back == entropy);
        return 0;
    }
    auto entropy = sync_crypto::entropy_from_phrase(text);
    if (!entropy) {
        FUZZ_CHECK(entropy.error() == sync_crypto::kBadPhrase);
        return 0;
    }
    const auto n = entropy->size();
    FUZZ_CHECK(n >= 16 && n <= 32 && n % 4 == 0);
    auto phrase = sync_crypto::phrase_from_entropy(*entropy);
    FUZZ_CHECK(phrase.has_value());
    FUZZ_CHECK(*phrase == words_of(text));
    return 0;
}
