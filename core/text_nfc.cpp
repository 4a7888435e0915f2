#include "core/text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace corvane {

std::string to_nfc(std::string_view utf8) {
    if (!is_valid_utf8(utf8)) return std::string(utf8);
    // Asked for once: ICU makes the normaliser on the first thread that asks and publishes it
    // through atomics of its own, which the thread sanitizer cannot see into; the static's guard
    // orders every later use after the making, for it as for us.
    static const icu::Normalizer2* const nfc = [] {
        UErrorCode made = U_ZERO_ERROR;
        const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(made);
        return U_FAILURE(made) ? nullptr : instance;
    }();
    if (!nfc) return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // Most text is already in NFC; skip the copy then.
    if (nfc->isNormalized(text, status) && U_SUCCESS(status)) return std::string(utf8);
    status = U_ZERO_ERROR;
    icu::UnicodeString normalized = nfc->normalize(text, status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace corvane
