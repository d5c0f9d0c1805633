# The tool's sources that the tool fuzz target (and its replay) builds in:
# the commands that read layer bytes of their own, and what they use.
# Neither CLI11 nor the tool's other libraries are needed.
set(SHPIO_TOOL_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/tools/shpio/cleanup.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/cmd_check.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/cmd_info.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/cmd_rebuild_index.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/cmd_repair_table.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/layer.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/output.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/output_file.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/raw_records.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/replace_file.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/rings.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/sources.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/table.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/table_count.cpp
  ${PROJECT_SOURCE_DIR}/tools/shpio/text_encoding.cpp)
set(SHPIO_TOOL_FUZZ_INCLUDES ${PROJECT_SOURCE_DIR}/tools/shpio)
