# The MCP tool catalogue is data (catalogue.json); it is compiled into the program as a byte
# array, so the checked-in file stays the one place that says which tools exist and what they
# take, and a changed file rebuilds only the generated source.
#
# This file is also the generator: run as a script (cmake -P) it writes the C++ source.

if(CMAKE_SCRIPT_MODE_FILE)
  # INPUT and OUTPUT are passed with -D.
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes a line, then each byte as 0xNN.
  string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(text "// Generated from features/mcp/catalogue.json by features/mcp/module.cmake. Do not edit.\n")
  string(APPEND text "#include <cstddef>\n#include <string_view>\n\n")
  string(APPEND text "namespace corvane::mcp {\nnamespace {\n")
  string(APPEND text "const unsigned char catalogue_bytes[] = {\n${bytes}\n0x00};\n}  // namespace\n\n")
  string(APPEND text "std::string_view embedded_catalogue_json() {\n")
  string(APPEND text "    return {reinterpret_cast<const char*>(catalogue_bytes), ${size}};\n}\n\n")
  string(APPEND text "}  // namespace corvane::mcp\n")
  file(WRITE "${OUTPUT}.tmp" "${text}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(corvane_mcp_catalogue_source ${CMAKE_BINARY_DIR}/generated/mcp_catalogue_data.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${corvane_mcp_catalogue_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/catalogue.json
          -DOUTPUT=${corvane_mcp_catalogue_source} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/catalogue.json ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the MCP tool catalogue"
  VERBATIM)
target_sources(corvane_features PRIVATE ${corvane_mcp_catalogue_source})
# The generated file is plain data; the shared precompiled header only slows it down.
set_source_files_properties(${corvane_mcp_catalogue_source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
