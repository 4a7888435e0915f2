# tools/bench-relay times a whole backup push (bundle, seal, chunked upload) through this program.
add_executable(bench_relay EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_relay/bench_relay.cpp)
corvane_settings(bench_relay)
target_link_libraries(bench_relay PRIVATE corvane_features)
set_target_properties(bench_relay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
