# The library sources that the executable `corvane` itself links (its command-line modes: the MCP
# server, the agent server on standard streams, the snapshot and run modes). They compile in
# batches of their own, apart from the sources only the application module uses: an executable
# takes the whole object of any batch it needs one source of, with the static initialisers and
# shared libraries of every source in it, and the modes must load nothing but the C library.
# A source the modes start to use joins this list; the test e2e.mode_executable_test fails
# while one is missing (the executable then needs shared libraries again). The list is what
# the executable's debug information names as its compilation units in a build whose sources
# compile one by one (-DCORVANE_LIBRARY_BATCH_SIZE=1):
#   readelf --debug-dump=info build/app/corvane | grep -A8 DW_TAG_compile_unit | grep DW_AT_name
set(CORVANE_MODE_SOURCES
  app/app_module.cpp
  app/modes.cpp
  core/exec_prep.cpp
  core/fs_write.cpp
  core/json_decode.cpp
  core/json_strict.cpp
  core/json_text.cpp
  core/log.cpp
  core/paths.cpp
  core/process.cpp
  core/runtime.cpp
  core/scratch_sweep.cpp
  core/task_pool.cpp
  core/text.cpp
  core/text_case.cpp
  core/text_nfc.cpp
  core/time.cpp
  features/agent_comm/agent_comm.cpp
  features/bridge/client.cpp
  features/bridge/endpoints.cpp
  features/bridge/line_io.cpp
  features/bridge/perf_log.cpp
  features/bridge/request.cpp
  features/bridge/request_kinds.cpp
  features/confine/guard.cpp
  features/files/mounts.cpp
  features/files/stat_timeout.cpp
  features/map/db.cpp
  features/map/mcp_tools.cpp
  features/map/query.cpp
  features/mcp/catalogue.cpp
  features/mcp/decode.cpp
  features/mcp/forwarded_app.cpp
  features/mcp/forwarded_bodies.cpp
  features/mcp/forwarded_browser.cpp
  features/mcp/forwarded_commands.cpp
  features/mcp/forwarded_requests.cpp
  features/mcp/forwarding.cpp
  features/mcp/jsonrpc.cpp
  features/mcp/local_bodies.cpp
  features/mcp/rate_limiter.cpp
  features/mcp/record_payload.cpp
  features/mcp/registry.cpp
  features/mcp/resources.cpp
  features/mcp/run_modes.cpp
  features/mcp/schema.cpp
  features/mcp/scope.cpp
  features/mcp/server.cpp
  features/mcp/tool_args.cpp
  features/mcp/tool_result.cpp
  features/mcp/tool_result_forms.cpp
  features/mcp/workspace_tools.cpp
  features/png_diff/png_codec.cpp
  features/png_diff/png_diff.cpp
  features/recent_workspaces/recent_workspaces.cpp
  features/recordings/library.cpp
  features/recordings/mcp_tool.cpp
  features/recordings/names.cpp
  features/recordings/scan.cpp
  features/remote/agent_protocol.cpp
  features/remote/agent_stdio.cpp
  features/remote/backend.cpp
  features/remote/backend_nfc_icu.cpp
  features/sketch_state/sketch_state.cpp
  features/stt/sidecars.cpp
  features/terminal/cleanup.cpp
  features/terminal/tmux.cpp
  features/tools_probe/tools_probe.cpp
  features/voice/memo_files.cpp
  features/voice/transcript.cpp
  features/workspace/create.cpp
  features/workspace/lock.cpp
  features/workspace/meta.cpp
  platform/module_loader.cpp
)
list(TRANSFORM CORVANE_MODE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
