// The "arguments" of an MCP tool call, decoded into the argument type of the tool the call names.
// The input's first byte picks the tool from the catalogue, the rest is the arguments' JSON text,
// read as the server reads a message.
#include "features/mcp/catalogue.h"
#include "features/mcp/decode.h"
#include "fuzz/fuzz_target.h"

using namespace corvane;
using namespace corvane::mcp;

CORVANE_FUZZ_TARGET(mcp_arguments) {
    const auto& catalogue = embedded_catalogue();
    FUZZ_CHECK(catalogue.has_value());
    const auto& tools = catalogue->tools();
    if (size == 0 || tools.empty()) return 0;
    const ToolSpec& tool = tools[data[0] % tools.size()];
    json arguments = json::parse(fuzz::as_text(data + 1, size - 1), nullptr, false);
    if (arguments.is_discarded()) return 0;
    if (!tool.args) return 0;

    auto decoded = decode_arguments(*tool.args, &arguments);
    if (!decoded) FUZZ_CHECK(!decoded.error().empty());
    (void)describe_found(arguments);
    return 0;
}
