# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=ns::name -P embed_text.cmake
# Writes a source defining `const char name[]` (the file's bytes, NUL-terminated) and
# `const std::size_t name##Size` (the byte count without the NUL) in namespace ns.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "::[^:]*$" "" namespace "${SYMBOL}")
string(REGEX REPLACE "^.*::" "" name "${SYMBOL}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace ${namespace} {\n"
  "extern const char ${name}[];\nextern const std::size_t ${name}Size;\n"
  "const char ${name}[] = {${bytes}'\\0'};\nconst std::size_t ${name}Size = ${size};\n}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
