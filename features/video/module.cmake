# The dub's XTTS batch script is a Python source file of its own, compiled in as bytes and
# written out for every clone batch; editing it rebuilds the generated source.
set(corvane_xtts_script ${CMAKE_CURRENT_SOURCE_DIR}/video/xtts_synth.py)
set(corvane_xtts_source ${CMAKE_BINARY_DIR}/generated/xtts_synth_script.cpp)
add_custom_command(
  OUTPUT ${corvane_xtts_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${corvane_xtts_script} -DOUTPUT=${corvane_xtts_source}
          -DSYMBOL=corvane::video::kXttsSynthScript -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${corvane_xtts_script} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
  VERBATIM)
target_sources(corvane_features PRIVATE ${corvane_xtts_source})
