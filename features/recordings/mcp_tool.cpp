#include "features/recordings/mcp_tool.h"

#include "features/mcp/local_bodies.h"
#include "features/mcp/registry.h"
#include "features/recordings/library.h"

namespace corvane::recordings {

void install_mcp_tool_body() {
    mcp::KnowledgeQuery query = [](const std::string& root, const std::string& text, std::uint32_t limit) {
        return search_recordings(root, text, limit);
    };
    if (auto body = mcp::knowledge_tool_body("recordings_search", std::move(query)))
        mcp::install_tool_body("recordings_search", std::move(*body));
}

}  // namespace corvane::recordings
