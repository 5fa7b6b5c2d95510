# Script mode: turns resource files into a C++ source with their bytes, exactly as stored.
#   cmake -DOUTPUT=<file.cpp> -DPREFIX=<name prefix> -DFILES=<a;b;...> -P EmbedResources.cmake
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
  # One extra zero keeps an empty file's array legal; it is not part of the resource.
  string(APPEND body "const unsigned char kResource${index}[] = {\n  ${bytes}0x00};\n")
  string(APPEND table "    {\"${PREFIX}${name}\", kResource${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from the files of Resources/ by cmake/EmbedResources.cmake; do not edit.
#include \"Morvantel.Cli.Core/Resources/EmbeddedResources.h\"

namespace morvantel::core::detail {
namespace {
${body}}  // namespace

const EmbeddedResourceBytes kEmbeddedResourceTable[] = {
${table}    {nullptr, nullptr, 0},
};

}  // namespace morvantel::core::detail
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
