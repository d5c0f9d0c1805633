# Tests of the conversions that need simdjson (import) and libzip (zipped
# layers, csv, tables alone, layers without index); included by
# CMakeLists.txt, each set when the tool was built with its library.
if(TARGET simdjson::simdjson)
  add_executable(shpio_tool_conversion_tests tool_test_util.cpp test_tool_import.cpp)
  target_link_libraries(shpio_tool_conversion_tests PRIVATE shpio simdjson::simdjson GTest::gtest GTest::gtest_main)
  target_include_directories(shpio_tool_conversion_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(shpio_tool_conversion_tests PRIVATE ${SHPIO_WARNINGS})
  target_compile_definitions(shpio_tool_conversion_tests PRIVATE SHPIO_TOOL_PATH="$<TARGET_FILE:shpio_tool>"
    SHPIO_TOOL_VERSION="${PROJECT_VERSION}" SHPIO_TOOL_WITH_PROJ=${SHPIO_TOOL_WITH_PROJ})
  add_dependencies(shpio_tool_conversion_tests shpio_tool)
  gtest_discover_tests(shpio_tool_conversion_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "tool."
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 120)
endif()

if(TARGET shpio::libzip)
  add_executable(shpio_tool_source_tests tool_test_util.cpp test_tool_sources.cpp test_tool_convert.cpp
    test_tool_batch.cpp)
  target_link_libraries(shpio_tool_source_tests PRIVATE shpio shpio::libzip GTest::gtest GTest::gtest_main)
  target_include_directories(shpio_tool_source_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(shpio_tool_source_tests PRIVATE ${SHPIO_WARNINGS})
  target_compile_definitions(shpio_tool_source_tests PRIVATE SHPIO_TOOL_PATH="$<TARGET_FILE:shpio_tool>"
    SHPIO_TOOL_VERSION="${PROJECT_VERSION}" SHPIO_TOOL_WITH_PROJ=${SHPIO_TOOL_WITH_PROJ})
  add_dependencies(shpio_tool_source_tests shpio_tool)
  gtest_discover_tests(shpio_tool_source_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "tool."
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 120)
endif()
