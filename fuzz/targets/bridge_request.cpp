// The bridge's request and answer lines, as an agent's client (or anything else that reaches the
// loopback port with the token) sends them. What the reader accepts, the writer must write so that
// the reader accepts it again unchanged: the client builds its lines with that writer.
#include "features/bridge/request.h"
#include "fuzz/fuzz_target.h"

using namespace corvane;

CORVANE_FUZZ_TARGET(bridge_request) {
    std::string_view line = fuzz::as_text(data, size);

    auto request = bridge::parse_bridge_request(line);
    if (request) {
        std::string written = bridge::to_json_line(*request);
        auto again = bridge::parse_bridge_request(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(bridge::to_json_line(*again) == written);
        (void)bridge::changes_workspace(*request);
    }

    auto response = bridge::parse_bridge_response(line);
    if (response) {
        std::string written = bridge::to_json_line(*response);
        auto again = bridge::parse_bridge_response(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(bridge::to_json_line(*again) == written);
    }
    return 0;
}
