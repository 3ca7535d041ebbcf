# Writes the console page INPUT as a C++ byte array into OUTPUT (run at build time by the build).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from console.html by embed_page.cmake; do not edit.\n#include <cstddef>\n"
  "namespace hostsim {\nextern const unsigned char kConsolePage[] = {\n${bytes}0};\n"
  "extern const size_t kConsolePageSize = ${size};\n}  // namespace hostsim\n")
