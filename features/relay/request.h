#pragma once
// What the relay module's parts share of its client: the request every relay call starts from and
// the transfer limits of blobs. Internal to the module; callers use relay.h.

#include "core/http/http.h"
#include "core/result.h"

#include <string>

namespace corvane::relay::detail {

// The credential, our user agent, and the whole-request cap that lists and the commit keep.
http::Request request(std::string method, std::string url, const std::string& token);
// Blob transfers: a connect time-out and a stall limit instead of the whole-request cap.
void blob_timeouts(http::Request& request);
// Fails when the HTTP library could not be set up.
Result<void> client_ready();

}  // namespace corvane::relay::detail
