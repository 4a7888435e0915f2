# Clipboard images in other formats are converted to PNG with the system's image loaders.
pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
target_link_libraries(corvane_features PRIVATE PkgConfig::GDK_PIXBUF)
# A read notices the clipboard changing hands through the XFIXES extension, over XCB.
pkg_check_modules(CLIPBOARD_XCB REQUIRED IMPORTED_TARGET xcb xcb-xfixes)
target_link_libraries(corvane_features PRIVATE PkgConfig::CLIPBOARD_XCB)
