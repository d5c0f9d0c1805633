# The geojson floor (bench/geojson_floor.cpp) as a target, for the bench
# folder's CMakeLists to include:  include(${CMAKE_CURRENT_LIST_DIR}/geojson_bench.cmake)
add_executable(geojson_floor ${CMAKE_CURRENT_LIST_DIR}/geojson_floor.cpp)
target_link_libraries(geojson_floor PRIVATE shpio)
target_compile_options(geojson_floor PRIVATE ${SHPIO_WARNINGS})
