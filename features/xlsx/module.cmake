# The workbook reader opens .xlsx packages with libzip and reads their XML parts with pugixml.
pkg_check_modules(XLSX_LIBS REQUIRED IMPORTED_TARGET libzip pugixml)
target_link_libraries(corvane_features PRIVATE PkgConfig::XLSX_LIBS)
