# Writes the PEM root bundle IN into the C++ source OUT as a byte array.
# Run at build time: cmake -DIN=<bundle> -DOUT=<file.cc> -P embed_roots.cmake
file(READ "${IN}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${IN}")
endif()
string(JOIN "\n" body ${certs})
string(APPEND body "\n")
file(WRITE "${OUT}.pem" "${body}")
file(READ "${OUT}.pem" hex HEX)
file(REMOVE "${OUT}.pem")
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN} (${count} certificates). Do not edit.\n"
  "#include <cstddef>\n"
  "extern const char kAgentEmbeddedRootsPem[];\n"
  "extern const size_t kAgentEmbeddedRootsPemSize;\n"
  "alignas(16) const char kAgentEmbeddedRootsPem[] = {${bytes}0x00};\n"
  "const size_t kAgentEmbeddedRootsPemSize = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
