#pragma once
// The control route: one named operation with a JSON argument object, under the caller's role
// and the side-effect gate, run by a pluggable handler and answered in a fixed envelope. The
// route knows nothing of the desktop; the application supplies the handler.
#include "core/json.h"
#include "core/result.h"
#include "features/live/http_router.h"
#include "features/live/live.h"

#include <string>
#include <string_view>

namespace corvane::live {

// What the application does with an operation. `execute` runs on the service's blocking pool,
// so it may wait for files and outside programs; it answers the op's value or its error text.
class ControlHandler {
public:
    virtual ~ControlHandler() = default;
    virtual bool is_side_effectful(std::string_view op) const = 0;
    virtual Result<json> execute(const std::string& op, json args, const Caller& caller) = 0;
    // True for an op that never waits (no file, program or network): the route then runs it on
    // the connection's thread instead of the blocking pool.
    virtual bool answers_at_once(std::string_view /*op*/) const { return false; }
};

// Bodies up to this size are read on the connection's thread to find the op.
inline constexpr uint64_t kInlineControlBody = 64 * 1024;

struct ControlRequest {
    std::string cmd;
    json args;  // null when absent
};

// A control body: 415 without a JSON content type, 400 for text that is not JSON, 422 with the
// reader's text for a missing or non-string "cmd" or a member given twice.
web::OrReply<ControlRequest> read_control_request(const web::Head& head, std::string_view body);

// The gates and the envelope for one request whose body has been read. `caller` is the identity
// the bearer check attached (none for a request that carried none).
web::Reply answer_control(const LiveConfig& config, const Caller* caller, ControlRequest request);

}  // namespace corvane::live
