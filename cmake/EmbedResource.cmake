# Turns a file into a C++ byte array so the program carries it without a file on disk.
file(READ ${IN} HEX HEX)
string(LENGTH "${HEX}" HEXLEN)
math(EXPR LEN "${HEXLEN} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" BYTES "${BYTES}")
file(WRITE ${OUT} "// Generated from resources/language.txt; do not edit.\n#include <cstddef>\nextern const unsigned char kQzclLanguageData[];\nextern const std::size_t kQzclLanguageSize;\nconst unsigned char kQzclLanguageData[] = {\n${BYTES}0};\nconst std::size_t kQzclLanguageSize = ${LEN};\n")
