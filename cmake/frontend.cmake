# The web front-end inside the executable: frontend/ is built with npm into the build folder,
# and the host tool embed_assets turns that output into a generated source file, compiled as
# corvane_embedded_assets (it defines corvane::assets::embedded_assets()).
#
# Included once by the top-level CMakeLists (after cmake/corvane.cmake). The npm step runs this
# same file as a script (cmake -P), which is the branch right below.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: FRONTEND_DIR, OUT_DIR, NPM and STAMP are passed with -D.
  # Every build folder of the tree shares frontend/node_modules, so builds take turns here.
  file(LOCK "${FRONTEND_DIR}/.build.lock" GUARD PROCESS TIMEOUT 1800)

  # Reinstall only when node_modules is missing or the lock file changed since the last install.
  file(SHA256 "${FRONTEND_DIR}/package-lock.json" lock_hash)
  set(marker "${FRONTEND_DIR}/node_modules/.corvane-lock-sha256")
  set(installed_hash "")
  if(EXISTS "${marker}")
    file(READ "${marker}" installed_hash)
  endif()
  if(NOT installed_hash STREQUAL lock_hash)
    execute_process(COMMAND "${NPM}" ci --prefer-offline --no-audit --no-fund
                    WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR} (${status})")
    endif()
    file(WRITE "${marker}" "${lock_hash}")
  endif()

  # Into the build folder, not frontend/dist: parallel build folders must not overwrite each
  # other's output while they embed it.
  execute_process(COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir
                  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the front-end build failed (${status})")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_program(NPM_EXECUTABLE npm REQUIRED)

set(CORVANE_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(CORVANE_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
set(corvane_frontend_stamp ${CMAKE_BINARY_DIR}/frontend/build.stamp)
set(corvane_embedded_source ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/frontend ${CMAKE_BINARY_DIR}/generated)

file(GLOB_RECURSE corvane_frontend_sources CONFIGURE_DEPENDS
  ${CORVANE_FRONTEND_DIR}/src/*
  ${CORVANE_FRONTEND_DIR}/public/*
  ${CORVANE_FRONTEND_DIR}/*.html)
list(APPEND corvane_frontend_sources
  ${CORVANE_FRONTEND_DIR}/package.json
  ${CORVANE_FRONTEND_DIR}/package-lock.json
  ${CORVANE_FRONTEND_DIR}/vite.config.ts
  ${CORVANE_FRONTEND_DIR}/tsconfig.json)

add_custom_command(
  OUTPUT ${corvane_frontend_stamp}
  COMMAND ${CMAKE_COMMAND}
          -DFRONTEND_DIR=${CORVANE_FRONTEND_DIR}
          -DOUT_DIR=${CORVANE_FRONTEND_DIST}
          -DNPM=${NPM_EXECUTABLE}
          -DSTAMP=${corvane_frontend_stamp}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${corvane_frontend_sources} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Building the web front-end"
  VERBATIM USES_TERMINAL)

# Runs on the build machine; links the encoder, which the app itself never needs.
add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
corvane_settings(embed_assets)
target_link_libraries(embed_assets PRIVATE corvane_core PkgConfig::BROTLIENC)

add_custom_command(
  OUTPUT ${corvane_embedded_source}
  COMMAND embed_assets ${CORVANE_FRONTEND_DIST} ${corvane_embedded_source}
  DEPENDS embed_assets ${corvane_frontend_stamp}
  COMMENT "Embedding the web front-end"
  VERBATIM)

# Only the generated table; lookup and request resolution live in corvane_platform.
add_library(corvane_embedded_assets STATIC ${corvane_embedded_source})
target_include_directories(corvane_embedded_assets PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvane_embedded_assets PUBLIC PkgConfig::BROTLIDEC)
