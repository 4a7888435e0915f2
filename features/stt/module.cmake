# The local diarization script is a Python source file of its own, compiled in as bytes so the
# app can write it out at run time; editing it rebuilds the generated source.
set(corvane_diarize_script ${CMAKE_CURRENT_SOURCE_DIR}/stt/diarize.py)
set(corvane_diarize_source ${CMAKE_BINARY_DIR}/generated/diarize_script.cpp)
add_custom_command(
  OUTPUT ${corvane_diarize_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${corvane_diarize_script} -DOUTPUT=${corvane_diarize_source}
          -DSYMBOL=corvane::transcribe::kDiarizeScript -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${corvane_diarize_script} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
  VERBATIM)
target_sources(corvane_features PRIVATE ${corvane_diarize_source})
