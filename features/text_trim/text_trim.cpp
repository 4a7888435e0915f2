#include "features/text_trim/text_trim.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvane::text_trim {

std::string_view trim_start(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        int32_t at = static_cast<int32_t>(i);
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), at, static_cast<int32_t>(utf8.size()), c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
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
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = static_cast<std::size_t>(at);
    }
    return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

}  // namespace corvane::text_trim
