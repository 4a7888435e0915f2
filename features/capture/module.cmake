# Screen pixels from the X server (Xlib, RandR for the monitor layout) and PNG coding (libpng).
pkg_check_modules(CAPTURE_X11 REQUIRED IMPORTED_TARGET x11 xrandr)
pkg_check_modules(CAPTURE_PNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(corvane_features PRIVATE PkgConfig::CAPTURE_X11 PkgConfig::CAPTURE_PNG)
