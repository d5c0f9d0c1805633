// Field names for a table being written: cut to the 10 bytes a .dbf field
// name holds, and made unique.  Shared by import and convert.
#ifndef SHPIO_TOOL_FIELD_NAMES_H
#define SHPIO_TOOL_FIELD_NAMES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shpio_tool {

// s cut to at most n bytes without splitting a UTF-8 character.
std::string_view CutUtf8(std::string_view s, size_t n);

// The field name for a property name: cut to 10 bytes (whole UTF-8
// characters), never empty, unique among taken (compared without regard to
// ASCII case) by a _1, _2, ... suffix; the result is added to taken.
std::string UniqueFieldName(std::string_view key, std::vector<std::string> &taken);

} // namespace shpio_tool

#endif
