# The import from GeoJSON (simdjson), CSV output, zipped layers (libzip)
# and layers without an index or without shapes.  Included by
# tools/CMakeLists.txt.  A build without simdjson (a cross build, say)
# still has every other command; import then says what it needs.
find_package(simdjson CONFIG QUIET)
if(simdjson_FOUND)
  set(SHPIO_TOOL_IMPORT_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sources/geojson_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sources/csv_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sources/wkt_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sinks/schema.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_import.cpp)
  target_link_libraries(shpio_tool PRIVATE simdjson::simdjson)
  target_compile_definitions(shpio_tool PRIVATE SHPIO_TOOL_WITH_IMPORT=1)
else()
  shpio_tool_feature_missing("simdjson (shpio import)" libsimdjson-dev)
  message(STATUS "simdjson not found: shpio import is left out (Debian: libsimdjson-dev)")
  set(SHPIO_TOOL_IMPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands/import_unavailable.cpp)
endif()
target_sources(shpio_tool PRIVATE ${SHPIO_TOOL_IMPORT_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/plumbing/cleanup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_csv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sinks/field_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transforms/geojson_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transforms/box_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sources/sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plumbing/staged_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plumbing/spill_log.cpp)

include(${CMAKE_CURRENT_LIST_DIR}/find_libzip.cmake)
if(TARGET shpio::libzip)
  target_link_libraries(shpio_tool PRIVATE shpio::libzip)
  target_compile_definitions(shpio_tool PRIVATE SHPIO_TOOL_HAVE_LIBZIP)
else()
  shpio_tool_feature_missing("libzip (zipped layers)" libzip-dev)
  message(STATUS "libzip not found: shpio reads no zipped layers (Debian: libzip-dev)")
endif()
