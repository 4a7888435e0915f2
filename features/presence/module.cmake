# The idle time comes from the X server's MIT-SCREEN-SAVER extension through libXss.
pkg_check_modules(PRESENCE_XSS REQUIRED IMPORTED_TARGET xscrnsaver)
target_link_libraries(corvane_features PRIVATE PkgConfig::PRESENCE_XSS)
# Base64 of the from-desktop files is encoded in place with OpenSSL's encoder.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(corvane_features PRIVATE OpenSSL::Crypto)
