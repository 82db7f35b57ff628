# Turns the files under dashboard/ into byte arrays of one C++ source, so the
# programs serve the dashboard from memory and read nothing from disk.
#
# Script mode: cmake -DQVZ_DASHBOARD_DIR=<dir> -DQVZ_EMBED_OUT=<file.cpp> -P embed_dashboard.cmake
#
# The pieces under dashboard/js/ become the one script /app.js, joined in the
# order of their names (00_head.js opens the script's closure, 99_tail.js
# closes it), each followed by a line break.
cmake_minimum_required(VERSION 3.20)

if(NOT QVZ_DASHBOARD_DIR OR NOT QVZ_EMBED_OUT)
  message(FATAL_ERROR "embed_dashboard: QVZ_DASHBOARD_DIR and QVZ_EMBED_OUT are required")
endif()

set(entries "")
set(arrays "")
set(index 0)

function(qvz_hex_to_array hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," arr "${hex}")
  set(${out} "${arr}" PARENT_SCOPE)
endfunction()

macro(qvz_add_entry served_path hex)
  string(LENGTH "${hex}" hex_len)
  math(EXPR byte_len "${hex_len} / 2")
  if(byte_len EQUAL 0)
    set(arr "0x00,")
  else()
    qvz_hex_to_array("${hex}" arr)
  endif()
  string(APPEND arrays "alignas(8) const unsigned char kData${index}[] = {${arr}};\n")
  string(APPEND entries "    {\"${served_path}\", kData${index}, ${byte_len}},\n")
  math(EXPR index "${index} + 1")
endmacro()

# The script, joined from its pieces.
file(GLOB js_parts RELATIVE "${QVZ_DASHBOARD_DIR}/js" "${QVZ_DASHBOARD_DIR}/js/*.js")
list(SORT js_parts)
if(NOT js_parts)
  message(FATAL_ERROR "embed_dashboard: no script pieces under ${QVZ_DASHBOARD_DIR}/js")
endif()
set(js_hex "")
foreach(part ${js_parts})
  file(READ "${QVZ_DASHBOARD_DIR}/js/${part}" part_hex HEX)
  string(APPEND js_hex "${part_hex}0a")
endforeach()
qvz_add_entry("/app.js" "${js_hex}")

# Every other file keeps its path under dashboard/ as its served path.
file(GLOB_RECURSE files RELATIVE "${QVZ_DASHBOARD_DIR}" "${QVZ_DASHBOARD_DIR}/*")
list(SORT files)
foreach(rel ${files})
  if(rel MATCHES "^js/" OR rel MATCHES "(^|/)README" OR rel MATCHES "(^|/)\\.")
    continue()
  endif()
  if(NOT rel MATCHES "\\.(html|css|svg|ico)$")
    message(FATAL_ERROR "embed_dashboard: unexpected file dashboard/${rel}")
  endif()
  file(READ "${QVZ_DASHBOARD_DIR}/${rel}" file_hex HEX)
  qvz_add_entry("/${rel}" "${file_hex}")
endforeach()

set(content "// Generated from dashboard/ by cmake/embed_dashboard.cmake; do not edit.
#include <cstddef>

#include \"dashboard/embedded_files.hpp\"

namespace qvz::dashboard_assets::embedded {
namespace {
${arrays}}  // namespace

const File kFiles[] = {
${entries}};
const std::size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

}  // namespace qvz::dashboard_assets::embedded
")

# Rewrite only on change so that an unchanged dashboard does not recompile.
if(EXISTS "${QVZ_EMBED_OUT}")
  file(READ "${QVZ_EMBED_OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${QVZ_EMBED_OUT}" "${content}")
