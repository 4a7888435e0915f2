# The idle time comes from the X server's MIT-SCREEN-SAVER extension through libXss.
pkg_check_modules(PRESENCE_XSS REQUIRED IMPORTED_TARGET xscrnsaver)
target_link_libraries(corvane_features PRIVATE PkgConfig::PRESENCE_XSS)
