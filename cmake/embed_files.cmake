# Writes a C++ source that defines qpk_tool::viewer_assets() over the files a
# manifest names, each as a byte array. Run as a script:
#   cmake -DMANIFEST=assets.txt -DOUTPUT=out.cpp -P embed_files.cmake
# The manifest has one "url|content-type|file" line per file; text types are
# served as UTF-8.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${MANIFEST}" ASSETS)

set(arrays "")
set(rows "")
set(index 0)
foreach(asset IN LISTS ASSETS)
  string(REPLACE "|" ";" fields "${asset}")
  list(GET fields 0 url)
  list(GET fields 1 content_type)
  list(GET fields 2 file)
  if(content_type MATCHES "^text/")
    string(APPEND content_type "; charset=utf-8")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # One "0xNN," per byte.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND arrays "const std::uint8_t asset_${index}[] = {\n${bytes}\n};\n")
  string(APPEND rows "    {\"${url}\", \"${content_type}\", std::span(asset_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Generated at build time from the viewer's files; do not edit.
#include \"qpk_tool/viewer_assets.hpp\"

namespace qpk_tool {
namespace {
${arrays}
const ViewerAsset assets[] = {
${rows}};
}  // namespace

std::span<const ViewerAsset> viewer_assets() {
  return assets;
}

}  // namespace qpk_tool
")
# Rewritten only when it changed, so that an unchanged page rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
