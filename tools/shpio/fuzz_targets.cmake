# fuzz_import and fuzz_zip: the tool's import and zip reader under the
# fuzzers' instrumentation.  Included by fuzz/CMakeLists.txt.
find_package(simdjson CONFIG QUIET)
find_package(pegtl CONFIG QUIET)
include(${CMAKE_CURRENT_LIST_DIR}/find_libzip.cmake)
if(NOT simdjson_FOUND OR NOT pegtl_FOUND OR NOT TARGET shpio::libzip)
  message(FATAL_ERROR "fuzz_import and fuzz_zip need simdjson, PEGTL and libzip (Debian: libsimdjson-dev tao-pegtl-dev libzip-dev)")
endif()
set(_tool ${CMAKE_CURRENT_LIST_DIR})
add_library(shpio_fuzz_tool STATIC
  ${_tool}/commands/cmd_import.cpp ${_tool}/sources/geojson_reader.cpp ${_tool}/sinks/schema.cpp ${_tool}/sinks/field_names.cpp
  ${_tool}/plumbing/staged_files.cpp ${_tool}/plumbing/spill_log.cpp ${_tool}/plumbing/ordered_ranges.cpp
  ${_tool}/plumbing/cleanup.cpp ${_tool}/sources/layer.cpp ${_tool}/sources/raw_records.cpp ${_tool}/sources/sources.cpp ${_tool}/sinks/table.cpp ${_tool}/sinks/output.cpp
  ${_tool}/sources/text_encoding.cpp ${_tool}/transforms/crs.cpp ${_tool}/transforms/where.cpp
  ${_tool}/commands/cmd_convert.cpp ${_tool}/sources/csv_reader.cpp ${_tool}/sources/wkt_reader.cpp
  ${_tool}/transforms/geojson_selection.cpp ${_tool}/transforms/crs_area.cpp ${_tool}/transforms/box_crs.cpp
  ${_tool}/transforms/box_records.cpp)
target_include_directories(shpio_fuzz_tool PUBLIC ${_tool})
target_link_libraries(shpio_fuzz_tool PUBLIC shpio_fuzzlib simdjson::simdjson taocpp::pegtl shpio::libzip)
target_compile_definitions(shpio_fuzz_tool PRIVATE SHPIO_TOOL_HAVE_LIBZIP SHPIO_TOOL_WITH_IMPORT=1 _FILE_OFFSET_BITS=64)
target_compile_options(shpio_fuzz_tool PRIVATE ${SHPIO_WARNINGS} -fsanitize=fuzzer-no-link ${SHPIO_FUZZ_FLAGS})
foreach(name import zip csv)
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/fuzz_${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE shpio_fuzz_tool)
  target_compile_options(fuzz_${name} PRIVATE ${SHPIO_WARNINGS} -fsanitize=fuzzer ${SHPIO_FUZZ_FLAGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${SHPIO_FUZZ_FLAGS})
endforeach()
