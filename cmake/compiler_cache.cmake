# The compiler cache, set up so that a clone of the repository in another folder (as every CI
# run is) finds what an earlier build in some other folder compiled.
#
# - ccache rewrites absolute paths below its base directory into relative ones before hashing,
#   and no longer hashes the working directory: the common root of the source and build
#   folders is that base, so a clone's command lines hash like the original's.
# - The compiler records that root as "." in debug info, __FILE__ and macros, so an object taken
#   from the cache is also byte for byte what this folder would have produced. (Debuggers then
#   find the sources when started from the repository root.)
# - Precompiled headers are hashed by content; they come from the cache like any other output,
#   so they match across clones too. pch_defines and time_macros are what ccache needs to
#   cache with precompiled headers at all; nothing here uses __DATE__ or __TIME__.
# - ccache remembers the hash of a file it has read (by inode and times): every compilation
#   includes a precompiled header of more than 100 MB, and hashing it again for each one made a
#   cache hit cost most of a second.

# The deepest folder that holds both the sources and the build folder.
function(corvane_common_root out a b)
  string(REPLACE "/" ";" a_parts "${a}")
  string(REPLACE "/" ";" b_parts "${b}")
  list(LENGTH a_parts a_len)
  list(LENGTH b_parts b_len)
  set(root "")
  set(i 1)  # element 0 is the empty string before the leading slash
  while(i LESS a_len AND i LESS b_len)
    list(GET a_parts ${i} pa)
    list(GET b_parts ${i} pb)
    if(NOT pa STREQUAL pb)
      break()
    endif()
    string(APPEND root "/${pa}")
    math(EXPR i "${i} + 1")
  endwhile()
  if(root STREQUAL "")
    set(root "/")
  endif()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

corvane_common_root(CORVANE_PATH_ROOT "${PROJECT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
if(CORVANE_PATH_ROOT STREQUAL "/")
  # A build folder with nothing in common with the sources: only the sources are mapped, and the
  # cache is shared between clones only as far as build paths stay out of the command lines.
  set(CORVANE_PATH_ROOT "${PROJECT_SOURCE_DIR}")
endif()

add_compile_options("-ffile-prefix-map=${CORVANE_PATH_ROOT}=.")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_BASEDIR=${CORVANE_PATH_ROOT}"
      CCACHE_NOHASHDIR=1
      CCACHE_INODECACHE=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()
