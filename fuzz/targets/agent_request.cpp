// Request lines of the agent protocol, as the agent server reads them from its client: a request
// read writes back as one compact line that reads again as the same request and writes the same
// bytes; a refused line always says why. No request read holds a NUL byte in a path (its only
// texts besides the Base64 data), since the system would cut the path there.
#include "features/remote/agent_protocol.h"
#include "fuzz/fuzz_target.h"

#include <algorithm>

using namespace corvane;
using namespace corvane::remote::agent_protocol;

CORVANE_FUZZ_TARGET(agent_request) {
    std::string_view text = fuzz::as_text(data, size);
    auto request = decode_request(text);
    if (!request) {
        FUZZ_CHECK(!request.error().empty());
        return 0;
    }
    std::string written = encode_request(*request);
    FUZZ_CHECK(std::count(written.begin(), written.end(), '\n') == 0);
    FUZZ_CHECK(written.starts_with("{\"op\":\""));
    auto again = decode_request(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *request);
    FUZZ_CHECK(encode_request(*again) == written);
    return 0;
}
