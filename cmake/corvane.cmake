# Shared build settings for every Corvane library and executable.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-gnu-statement-expression
    -Wno-missing-field-initializers -Wshadow=local -Wnon-virtual-dtor)
# g++ does not know the clang spelling above; keep the list portable.
list(REMOVE_ITEM CORVANE_WARNINGS -Wno-gnu-statement-expression)
list(APPEND CORVANE_WARNINGS -Wno-pedantic)

# Headers that nearly every translation unit pulls in; precompiled once per target.
set(CORVANE_PCH_HEADERS
    <string> <vector> <map> <memory> <optional> <functional> <mutex> <filesystem>
    <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>)

function(corvane_settings target)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_precompile_headers(${target} PRIVATE ${CORVANE_PCH_HEADERS})
endfunction()

# corvane_library(NAME SOURCES_DIR DEPS...): one static library from the .cpp files of a folder.
function(corvane_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${sources})
  corvane_settings(${name})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()
