# The client's sources and dependencies, shared by the main build and the
# fuzz build. Expects QZCL_ROOT; sets QZCL_SOURCES (all of them, with the
# embedded language text), the per-folder lists, WX_CXXFLAGS and QZCL_LIBS.

# wxWidgets base only, through wx-config as Debian ships it.
find_program(WX_CONFIG wx-config REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --cxxflags base OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${WX_CONFIG} --libs base OUTPUT_VARIABLE WX_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
# The library's headers are system headers: their warnings are not ours.
list(TRANSFORM WX_CXXFLAGS REPLACE "^-I(.*)" "SHELL:-isystem \\1")
separate_arguments(WX_LIBS UNIX_COMMAND "${WX_LIBS}")

find_package(Threads REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
find_library(LZ4_LIB lz4 REQUIRED)
find_library(TINYXML2_LIB tinyxml2 REQUIRED)
set(QZCL_LIBS ${WX_LIBS} ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB} ${LZ4_LIB} ${TINYXML2_LIB} Threads::Threads)

# The language text is compiled into the program.
set(LANGUAGE_TXT ${QZCL_ROOT}/resources/language.txt)
set(LANGUAGE_CPP ${CMAKE_BINARY_DIR}/generated/LanguageData.cpp)
add_custom_command(
  OUTPUT ${LANGUAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${LANGUAGE_TXT} -DOUT=${LANGUAGE_CPP} -P ${QZCL_ROOT}/cmake/EmbedResource.cmake
  DEPENDS ${LANGUAGE_TXT} ${QZCL_ROOT}/cmake/EmbedResource.cmake
  COMMENT "Embedding language.txt")

# One list a folder (QZCL_<FOLDER>_SOURCES), from the ground floor up to the
# composition root (app/), whose main builds with the program alone.
set(QZCL_FOLDERS core link usbip discovery devices ipc app)
set(QZCL_SOURCES)
foreach(folder ${QZCL_FOLDERS})
  string(TOUPPER ${folder} FOLDER)
  file(GLOB QZCL_${FOLDER}_SOURCES CONFIGURE_DEPENDS ${QZCL_ROOT}/${folder}/*.cpp)
  list(REMOVE_ITEM QZCL_${FOLDER}_SOURCES ${QZCL_ROOT}/app/main.cpp)
  list(APPEND QZCL_SOURCES ${QZCL_${FOLDER}_SOURCES})
endforeach()
list(APPEND QZCL_CORE_SOURCES ${LANGUAGE_CPP})
list(APPEND QZCL_SOURCES ${LANGUAGE_CPP})
