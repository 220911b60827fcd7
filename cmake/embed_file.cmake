# Writes a C++ header that holds the bytes of a file, so that the program needs no copy of it
# at run time. Run as: cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P embed_file.cmake
# The header declares kalvo_tour::embedded::{NAME} (the bytes plus a final 0) and {NAME}_size.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes to a line.
string(REPEAT "[0-9a-f]" 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n    " hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${source_name} when the program is built. Do not edit.
#pragma once

#include <cstddef>

namespace kalvo_tour::embedded {

inline constexpr unsigned char ${NAME}[] = {
    ${bytes}0x00};
inline constexpr std::size_t ${NAME}_size = ${size};

}  // namespace kalvo_tour::embedded
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
