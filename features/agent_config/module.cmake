# Codex's settings file is read with toml++ (our own block editor writes it); its definitions
# are set in the one source that includes it, so the shared precompiled header still fits. The
# video providers' keys come from the Secret Service through libsecret, in the platform layer.
find_library(TOMLPLUSPLUS_LIBRARY tomlplusplus REQUIRED)
target_link_libraries(corvane_features PRIVATE ${TOMLPLUSPLUS_LIBRARY})
pkg_check_modules(KEYSTORE_LIBS REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(corvane_platform PUBLIC PkgConfig::KEYSTORE_LIBS)
