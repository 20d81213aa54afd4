# Writes a C++ source that defines one std::string_view holding a text file as it is (run with
# cmake -P by the launcher's build; used for the page's half of the command bridge).
#
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=include/path.h -DNAME=ns::NAME -P embed_text.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" text)
set(delimiter "embedded_text")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter `)${delimiter}\"`")
endif()
string(REGEX MATCH "^(.*)::([A-Za-z_0-9]+)$" qualified "${NAME}")
set(namespace "${CMAKE_MATCH_1}")
set(variable "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cmake/embed_text.cmake. Do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${namespace} {\n\n"
  "const std::string_view ${variable} = R\"${delimiter}(${text})${delimiter}\";\n\n"
  "}  // namespace ${namespace}\n")
# Renamed into place, so an interrupted build never leaves half a file behind.
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
