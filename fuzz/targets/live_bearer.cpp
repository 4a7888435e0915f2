// What a peer of the live channel controls before any route runs: the Authorization value, and
// the device files the bearer check reads; and what the tailnet probe reads from `tailscale`.
// The input's first byte picks the reader, the rest is its text.
#include "core/json_record.h"
#include "features/live/devices.h"
#include "features/live/live.h"
#include "fuzz/fuzz_target.h"

#include <arpa/inet.h>

using namespace corvane;

CORVANE_FUZZ_TARGET(live_bearer) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            const bool allowed = live::header_value_allowed(text);
            for (unsigned char c : text)
                if (c != '\t' && (c < 0x20 || c > 0x7e)) FUZZ_CHECK(!allowed);
            if (auto token = live::bearer_token(text)) {
                FUZZ_CHECK(!token->empty());
                FUZZ_CHECK(token->size() + 7 <= text.size());
                FUZZ_CHECK(text.size() > 6 && text[6] == ' ');
                FUZZ_CHECK(text.find(*token, 7) != std::string_view::npos);
                FUZZ_CHECK(token->front() != ' ' && token->back() != ' ');
                FUZZ_CHECK(live::match_token(*token, {{"d", "", *token}})->device_id == "d");
            }
            break;
        }
        case 1: {
            if (auto address = live::tailnet_line(text)) {
                in_addr parsed{};
                FUZZ_CHECK(::inet_pton(AF_INET, address->c_str(), &parsed) == 1);
                const uint32_t host = ntohl(parsed.s_addr);
                FUZZ_CHECK((host >> 24) == 100 && ((host >> 16) & 0xc0) == 0x40);
            }
            break;
        }
        default: {
            if (auto device = parse_record<live::PairedDevice>(text)) {
                // What was read is written back in field order and reads the same again.
                auto again = parse_record<live::PairedDevice>(dump_record(*device, 2));
                FUZZ_CHECK(again.has_value());
                FUZZ_CHECK(again->token == device->token && again->device_id == device->device_id);
                FUZZ_CHECK(again->node_tokens == device->node_tokens && again->created_at == device->created_at);
            }
            break;
        }
    }
    return 0;
}
