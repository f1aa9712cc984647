# Turns the raw digit sounds into a C++ source file of byte arrays, so the
# program carries them without reading files at run time.
#   cmake -DSOUND_DIR=<dir> -DOUT=<file.cpp> -P embed.cmake
set(body "// Generated from ${SOUND_DIR} by embed.cmake; do not edit.\n")
string(APPEND body "#include \"panel/services/authops/captcha_sounds.h\"\n\nnamespace authops {\nnamespace {\n")
foreach(d RANGE 9)
  file(READ ${SOUND_DIR}/digit-${d}.u8 hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kDigit${d}[] = {\n${bytes}};\n")
endforeach()
string(APPEND body "}  // namespace\n\nstd::string_view DigitSound(int digit) {\n  switch (digit) {\n")
foreach(d RANGE 9)
  string(APPEND body "    case ${d}: return {reinterpret_cast<const char*>(kDigit${d}), sizeof kDigit${d}};\n")
endforeach()
string(APPEND body "  }\n  return {};\n}\n\n}  // namespace authops\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
