# The tool's sources that the tool fuzz target (and its replay) builds in:
# the commands that read layer bytes of their own, and what they use.
# Neither CLI11 nor the tool's other libraries are needed.
set(SHPIO_TOOL_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/tools/shpio/plumbing/cleanup.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/commands/cmd_check.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/commands/cmd_info.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/transforms/crs_area.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/commands/cmd_recover.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/sources/layer.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/sinks/output.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/plumbing/output_file.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/sources/raw_records.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/plumbing/replace_file.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/transforms/rings.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/sources/sources.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/sinks/table.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/sources/text_encoding.cpp)
set(SHPIO_TOOL_FUZZ_INCLUDES ${PROJECT_SOURCE_DIR}/tools/shpio)
