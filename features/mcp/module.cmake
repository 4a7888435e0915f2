# The MCP tool catalogue is data (catalogue.json). At build time it becomes C++ tables, so the
# checked-in file stays the one place that says which tools exist and what they take, and the
# MCP server, started anew for every agent session, reads it without parsing JSON.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(corvane_mcp_catalogue_source ${CMAKE_BINARY_DIR}/generated/mcp_catalogue_table.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${corvane_mcp_catalogue_source}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/gen_catalogue_table.py
          ${CMAKE_CURRENT_LIST_DIR}/catalogue.json ${corvane_mcp_catalogue_source}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/catalogue.json ${CMAKE_CURRENT_LIST_DIR}/gen_catalogue_table.py
  COMMENT "Generating the MCP tool catalogue tables"
  VERBATIM)
target_sources(corvane_features PRIVATE ${corvane_mcp_catalogue_source})
