# The sync key is Argon2id from libargon2 (OpenSSL 3.0 has no Argon2; libsodium's wants a
# 16-byte salt). AES-256-GCM, SHA-256 and the random source come from OpenSSL's libcrypto.
find_library(ARGON2_LIBRARY argon2 REQUIRED)
find_path(ARGON2_INCLUDE_DIR argon2.h REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_include_directories(corvane_features PRIVATE ${ARGON2_INCLUDE_DIR})
target_link_libraries(corvane_features PRIVATE ${ARGON2_LIBRARY} OpenSSL::Crypto)

# The recovery phrase's words are the standard English list, checked in as english.txt and
# compiled in; a list that is not byte for byte the standard one stops the build, since every
# phrase ever written down depends on it.
set(corvane_words_file ${CMAKE_CURRENT_LIST_DIR}/english.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${corvane_words_file})
file(SHA256 ${corvane_words_file} corvane_words_digest)
if(NOT corvane_words_digest STREQUAL "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda")
  message(FATAL_ERROR "features/sync_crypto/english.txt is not the standard English word list (SHA-256 ${corvane_words_digest})")
endif()
file(READ ${corvane_words_file} corvane_words_text)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/phrase_words.cpp
  CONTENT "// Generated from features/sync_crypto/english.txt.\n#include <string_view>\nnamespace corvane::sync_crypto::detail {\nextern const std::string_view kWordListText;\nconst std::string_view kWordListText = R\"corvanewords(@corvane_words_text@)corvanewords\";\n}\n"
  @ONLY)
target_sources(corvane_features PRIVATE ${CMAKE_BINARY_DIR}/generated/phrase_words.cpp)
