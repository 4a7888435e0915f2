# Shared build settings for every Corvane library and executable.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-gnu-statement-expression
    -Wno-missing-field-initializers -Wshadow=local -Wnon-virtual-dtor)
# g++ does not know the clang spelling above; keep the list portable.
list(REMOVE_ITEM CORVANE_WARNINGS -Wno-gnu-statement-expression)
list(APPEND CORVANE_WARNINGS -Wno-pedantic)

# The same for every target, so that one precompiled header fits them all: some libraries found
# through pkg-config add -pthread to the targets that use them, and Asio is used in one form.
add_compile_options(-pthread)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
# Each function and object in a section of its own: library sources compile in batches (below),
# so an executable that takes one source of a batch gets the object of the whole batch, and only
# the linker's garbage collection (--gc-sections) leaves out what it never calls.
add_compile_options(-ffunction-sections -fdata-sections)

# How much debug information the optimised build carries: "full" (-g) for a person's build, or
# "lines" (-g1: functions and line tables, what stacks and sanitizer reports print) for a build
# that only runs the tests, such as CI's. Full information is more than half of each object and
# a third of each compilation, and the links copy all of it.
set(CORVANE_DEBUG_INFO "full" CACHE STRING "Debug information of RelWithDebInfo builds: full or lines")
set_property(CACHE CORVANE_DEBUG_INFO PROPERTY STRINGS full lines)
if(CORVANE_DEBUG_INFO STREQUAL "lines")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
elseif(NOT CORVANE_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "CORVANE_DEBUG_INFO is full or lines, not '${CORVANE_DEBUG_INFO}'")
endif()

# LLVM's linker links the test suites and the application module several times faster than the
# GNU one, so it links every program and module where it is installed (scripts/install-deps
# installs it). The static archives are thin: they name their objects instead of copying them.
find_program(CORVANE_LLD ld.lld)
if(CORVANE_LLD)
  set(CORVANE_LINKER_OPTIONS -fuse-ld=lld)
endif()
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Headers that nearly every translation unit pulls in.
set(CORVANE_PCH_HEADERS
    <string> <vector> <map> <memory> <optional> <functional> <mutex> <filesystem>
    <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>)

# One precompiled header for every library and module: building one costs as much as a dozen
# sources, and each target used to build its own. It carries only the definitions that every
# user has, so that the compiler accepts it everywhere; -Winvalid-pch says so when a target's
# flags drift apart from it.
add_library(corvane_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_compile_options(corvane_pch PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(corvane_pch PRIVATE nlohmann_json::nlohmann_json tl::expected fmt::fmt)
target_precompile_headers(corvane_pch PRIVATE ${CORVANE_PCH_HEADERS})

function(corvane_settings target)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  # Executables are single sources here (the test suites bring their own header); a
  # precompiled header would cost more than it saves them.
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM corvane_pch)
  endif()
  if(NOT type MATCHES "STATIC_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY")
    target_link_options(${target} PRIVATE ${CORVANE_LINKER_OPTIONS})
  endif()
  # A program that takes one source of a library batch gets the whole batch's object: only what
  # it reaches stays (the rest may name data of the application module it never links).
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
endfunction()

# corvane_batches(OUT NAME SIZE SOURCES...): writes batch files that each include up to SIZE of
# the sources one after the other, and answers their paths in OUT. Sources of one module share
# most of what they instantiate (JSON, {fmt}, the records' field lists), and compiling that once
# per batch instead of once per file is most of the saving.
# Batches never mix folders: a file shares its compilation only with files of its own module, so
# names that two files of one batch both define can only meet within a module, where its author
# builds them together, and a new file elsewhere never regroups them. A batch file is rewritten
# only when its list changes, so adding a file recompiles only the batches of its folder that it
# shifts. The batch files name the sources by their path inside the checkout, so they read the
# same in every clone and the compiler cache serves them across clones.
function(corvane_batches out name size)
  set(batches "")
  set(sources ${ARGN})
  list(SORT sources)
  set(folders "")
  foreach(source ${sources})
    get_filename_component(folder ${source} DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder ${folders})
    file(RELATIVE_PATH folder_relative ${CMAKE_CURRENT_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${folder_relative}" slug)
    set(in_folder "")
    foreach(source ${sources})
      get_filename_component(source_folder ${source} DIRECTORY)
      if(source_folder STREQUAL folder)
        list(APPEND in_folder ${source})
      endif()
    endforeach()
    # The executable's own sources never share a batch with the others (see mode_sources.cmake).
    set(modes_in_folder "")
    foreach(source ${in_folder})
      if(source IN_LIST CORVANE_MODE_SOURCES)
        list(APPEND modes_in_folder ${source})
      endif()
    endforeach()
    if(modes_in_folder)
      list(REMOVE_ITEM in_folder ${modes_in_folder})
    endif()
    foreach(group "" "modes_")
      if(group STREQUAL "")
        set(grouped ${in_folder})
      else()
        set(grouped ${modes_in_folder})
      endif()
      set(content "")
      set(count 0)
      set(index 0)
      list(LENGTH grouped remaining)
      foreach(source ${grouped})
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
        string(APPEND content "#include \"${relative}\"\n")
        math(EXPR count "${count} + 1")
        math(EXPR remaining "${remaining} - 1")
        if(count EQUAL size OR remaining EQUAL 0)
          set(batch ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${slug}_${group}${index}.cpp)
          file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: one compilation for these sources.\n${content}" @ONLY)
          list(APPEND batches ${batch})
          set(content "")
          set(count 0)
          math(EXPR index "${index} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/mode_sources.cmake)

# Library sources are compiled in batches of this many (see corvane_batches). A build folder may
# set it; 1 compiles each source on its own, which finds names that two sources of one batch
# would share and includes a source forgot because a neighbour in its batch had them.
if(NOT DEFINED CORVANE_LIBRARY_BATCH_SIZE)
  set(CORVANE_LIBRARY_BATCH_SIZE 8)
endif()

# corvane_batched_library(NAME TYPE SOURCES...): a library whose sources compile in batches. The
# sources stay listed (for editors), compiled only through their batch.
function(corvane_batched_library name type)
  corvane_batches(batches ${name} ${CORVANE_LIBRARY_BATCH_SIZE} ${ARGN})
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  add_library(${name} ${type} ${batches} ${ARGN})
endfunction()

# corvane_library(NAME SOURCES_DIR DEPS...): one static library from the .cpp files of a folder.
function(corvane_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  corvane_batched_library(${name} STATIC ${sources})
  corvane_settings(${name})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# corvane_static_choice(NAME SHARED ARCHIVE...): an interface library that links SHARED (a target
# or a file), or instead the static ARCHIVEs (in link order) into a target whose property
# CORVANE_STATIC_LIBRARIES is set. The property is read on the target being linked, however far
# down the dependency is named, so the libraries name their needs once and the executable alone
# takes the archives (see app/CMakeLists.txt).
function(corvane_static_choice name shared)
  add_library(${name} INTERFACE)
  set(static "$<BOOL:$<TARGET_PROPERTY:CORVANE_STATIC_LIBRARIES>>")
  target_link_libraries(${name} INTERFACE "$<$<NOT:${static}>:${shared}>")
  foreach(archive ${ARGN})
    target_link_libraries(${name} INTERFACE "$<${static}:${archive}>")
  endforeach()
endfunction()

# corvane_find_archive(VAR FILE): the path of a static library of the system, e.g. libz.a.
function(corvane_find_archive var file)
  find_library(${var} NAMES ${file} NO_CACHE REQUIRED)
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
