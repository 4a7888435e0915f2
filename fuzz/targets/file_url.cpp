// File URLs handed over by the desktop (files opened with the app, clipboard and drag lists) and
// percent-decoding in general. A path answered is absolute and holds no NUL byte.
#include "core/file_url.h"
#include "core/text.h"
#include "fuzz/fuzz_target.h"

using namespace corvane;

CORVANE_FUZZ_TARGET(file_url) {
    std::string_view text = fuzz::as_text(data, size);
    if (auto path = file_url_to_path(text)) {
        FUZZ_CHECK(!path->empty() && path->front() == '/');
        FUZZ_CHECK(path->find('\0') == std::string::npos);
        FUZZ_CHECK(path->size() <= text.size());
    }
    std::string decoded = percent_decode(text);
    FUZZ_CHECK(decoded.size() <= text.size());
    return 0;
}
