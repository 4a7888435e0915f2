#pragma once
// The front-end's way of working on another machine of the user: commands that forward one
// control operation to that machine's live channel, and the pairing exchange that gives this
// desktop its token for it.
#include "core/json.h"
#include "core/result.h"
#include "platform/commands/command_table.h"

#include <chrono>
#include <string>

namespace corvane::live {

struct PairExchange {
    std::string addr;  // inserted into "http://{addr}/live/pair" as given
    std::string code;
    std::string name;
    std::string platform;
};

// POSTs the code, name and platform to the other machine's pairing route and answers its reply
// ({} for a 2xx body that is not JSON). After a pairing that gave a token, the other machine is
// recorded among the node credentials (its address, the node id its health route names, the
// token), so that this desktop reaches it with its own credential later.
Result<json> live_pair_exchange(const PairExchange& request,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

void register_client_commands(commands::CommandTable& table);

}  // namespace corvane::live
