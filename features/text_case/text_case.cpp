#include "features/text_case/text_case.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace corvane::text_case {

std::string to_lower(std::string_view utf8) {
    if (utf8.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    const auto in_length = static_cast<int32_t>(utf8.size());
    u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), in_length, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
    std::u16string source(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(source.data()), length, nullptr, utf8.data(), in_length, 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) return std::string(utf8);

    status = U_ZERO_ERROR;
    int32_t lower_length = u_strToLower(nullptr, 0, reinterpret_cast<const UChar*>(source.data()), length, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
    std::u16string lower(static_cast<size_t>(lower_length), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(reinterpret_cast<UChar*>(lower.data()), lower_length, reinterpret_cast<const UChar*>(source.data()),
                 length, "", &status);
    if (U_FAILURE(status)) return std::string(utf8);

    status = U_ZERO_ERROR;
    int32_t out_length = 0;
    u_strToUTF8(nullptr, 0, &out_length, reinterpret_cast<const UChar*>(lower.data()), lower_length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
    std::string out(static_cast<size_t>(out_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_length, nullptr, reinterpret_cast<const UChar*>(lower.data()), lower_length, &status);
    if (U_FAILURE(status)) return std::string(utf8);
    return out;
}

std::string_view trim_start(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        int32_t at = static_cast<int32_t>(i);
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), at, static_cast<int32_t>(utf8.size()), c);
        bool space = c >= 0 && u_isUWhiteSpace(c);
        if (!space) break;
        i = static_cast<std::size_t>(at);
    }
    return utf8.substr(i);
}

std::string_view trim_end(std::string_view utf8) {
    std::size_t end = utf8.size();
    while (end > 0) {
        int32_t at = static_cast<int32_t>(end);
        UChar32 c = 0;
        U8_PREV(reinterpret_cast<const uint8_t*>(utf8.data()), 0, at, c);
        bool space = c >= 0 && u_isUWhiteSpace(c);
        if (!space) break;
        end = static_cast<std::size_t>(at);
    }
    return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

}  // namespace corvane::text_case
