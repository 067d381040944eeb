# Compresses the page files with brotli and writes them into a C++ table.
# -DBROTLI=<tool> -DOUT=<file.cpp> -DFILES=<key|path|mime>,...  (UTF-8 text files)
string(REPLACE "," ";" _entries "${FILES}")
set(_arrays "")
set(_rows "")
set(_i 0)
foreach(_entry IN LISTS _entries)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _key)
  list(GET _fields 1 _path)
  list(GET _fields 2 _mime)
  execute_process(COMMAND ${BROTLI} --quality=11 --stdout ${_path}
                  OUTPUT_FILE ${OUT}.${_i}.br RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${_path}")
  endif()
  file(READ ${OUT}.${_i}.br _hex HEX)
  file(REMOVE ${OUT}.${_i}.br)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "alignas(8) constexpr unsigned char kFile${_i}[] = {${_bytes}};\n")
  string(APPEND _rows "      {\"${_key}\", {bytes(kFile${_i}, sizeof kFile${_i}), \"${_mime}; charset=utf-8\"}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from the page folder: brotli-compressed page files.
#include \"page_files.hpp\"

namespace {
${_arrays}
std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

kvx::shell::AssetTable embedded_page_files() {
  return {
${_rows}  };
}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
