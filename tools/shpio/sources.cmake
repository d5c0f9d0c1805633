# The import from GeoJSON (simdjson), CSV output, zipped layers (libzip)
# and layers without an index or without shapes.  Included by
# tools/CMakeLists.txt; the fuzz targets reuse SHPIO_TOOL_IMPORT_SOURCES.
find_package(simdjson CONFIG QUIET)
if(NOT simdjson_FOUND)
  message(FATAL_ERROR
    "The shpio tool needs simdjson to read GeoJSON.  On Debian or Ubuntu: "
    "apt-get install libsimdjson-dev.  Or configure with -DSHPIO_BUILD_TOOLS=OFF.")
endif()
set(SHPIO_TOOL_IMPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/geojson_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/staged_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_import.cpp)
target_sources(shpio_tool PRIVATE ${SHPIO_TOOL_IMPORT_SOURCES})
target_link_libraries(shpio_tool PRIVATE simdjson::simdjson)
