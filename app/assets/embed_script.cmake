# cmake -DOUT=<file.cpp> -DFUNC=<name> -DINPUTS=<a.js|b.js> -P embed_script.cmake
# Writes a C++ source defining `std::string_view qel::<FUNC>()` with the inputs' bytes joined by a
# line feed (so every piece ends its last statement on its own line).
set(_hex "")
string(REPLACE "|" ";" INPUTS "${INPUTS}")
foreach(_in ${INPUTS})
  file(READ "${_in}" _piece HEX)
  string(APPEND _hex "${_piece}0a")
endforeach()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(REGEX REPLACE "(('[^']+',){24})" "\\1\n" _bytes "${_bytes}")
string(LENGTH "${_hex}" _hexlen)
math(EXPR _len "${_hexlen} / 2")
file(WRITE "${OUT}.tmp"
  "// Generated from app/assets by embed_script.cmake; do not edit.\n"
  "#include <string_view>\n"
  "namespace qel {\n"
  "namespace {\n"
  "const char kBytes[] = {\n${_bytes}\n'\\0'};\n"
  "}  // namespace\n"
  "std::string_view ${FUNC}() { return std::string_view(kBytes, ${_len}); }\n"
  "}  // namespace qel\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
