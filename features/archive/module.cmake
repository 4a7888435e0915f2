# ZIP archives are read with libzip: it hands out each entry's raw name bytes and its decoding by
# the format's UTF-8 flag, which the listing needs.
pkg_check_modules(ARCHIVE_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(corvane_features PRIVATE PkgConfig::ARCHIVE_LIBZIP)

# tools/bench-zip-extract times archive_extract through this program.
add_executable(bench_zip_extract EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_zip_extract/bench_zip_extract.cpp)
corvane_settings(bench_zip_extract)
target_link_libraries(bench_zip_extract PRIVATE corvane_features)
set_target_properties(bench_zip_extract PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
