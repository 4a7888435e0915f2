#include "features/map/mcp_tools.h"

#include "core/json_record.h"
#include "features/map/query.h"
#include "features/mcp/local_bodies.h"
#include "features/mcp/registry.h"

namespace corvane::map {

namespace {

template <class Row>
Result<std::vector<json>> as_rows(Result<std::vector<Row>> rows) {
    if (!rows) return fail(rows.error());
    std::vector<json> out;
    out.reserve(rows->size());
    // Through the record's own writer, so a text column that is not UTF-8 arrives replaced.
    for (const auto& row : *rows) out.push_back(json::parse(dump_record(row)));
    return out;
}

}  // namespace

void install_mcp_tool_bodies() {
    mcp::KnowledgeQuery duplicates = [](const std::string& root, const std::string& text, std::uint32_t limit) {
        return as_rows(query_duplicates(root, text, limit));
    };
    mcp::KnowledgeQuery current = [](const std::string& root, const std::string& text, std::uint32_t limit) {
        return as_rows(query_current_status(root, text, limit));
    };
    if (auto body = mcp::knowledge_tool_body("check_duplicate", duplicates))
        mcp::install_tool_body("check_duplicate", std::move(*body));
    if (auto body = mcp::knowledge_tool_body("get_current_status", current))
        mcp::install_tool_body("get_current_status", std::move(*body));
}

}  // namespace corvane::map
