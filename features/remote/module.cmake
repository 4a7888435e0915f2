# SSH connections go through libssh: the host-key verdict, the agent and key-file attempts and the
# keep-alives are decided by us on top of its calls.
pkg_check_modules(REMOTE_LIBSSH REQUIRED IMPORTED_TARGET libssh)
target_link_libraries(corvane_features PRIVATE PkgConfig::REMOTE_LIBSSH)

# tools/bench-ssh-connect times connect_authed through this program.
add_executable(bench_ssh_connect EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_ssh_connect/bench_ssh_connect.cpp)
corvane_settings(bench_ssh_connect)
target_link_libraries(bench_ssh_connect PRIVATE corvane_features)
set_target_properties(bench_ssh_connect PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# tools/bench-remote-read reads a large file through an agent session with this program; the
# deploy it may need sends the bundled agent builds.
add_executable(bench_remote_read EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/bench_remote_read/bench_remote_read.cpp)
corvane_settings(bench_remote_read)
target_link_libraries(bench_remote_read PRIVATE corvane_features corvane_agent_programs)
set_target_properties(bench_remote_read PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
