// Attribute values as the tool prints them.
#ifndef SHPIO_TOOL_TABLE_H
#define SHPIO_TOOL_TABLE_H

#include <shpio.h>

#include <optional>
#include <string>
#include <vector>

#include "output.h"

namespace shpio_tool {

struct FieldInfo {
    std::string name;
    char chLetter = ' ';   // type letter as the file holds it
    DBFFieldType eType = DBFT_INVALID;
    int nWidth = 0;
    int nDecimals = 0;
};

std::vector<FieldInfo> TableFields(DBFHandle hDBF);

// A value for the text dump: NULL for the null marker of the field's type,
// the trimmed text (quoted where it is a text field, or where it would not
// stand clearly on its own); nullopt when the record cannot be read.
std::optional<std::string> DumpValue(DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field);

// Write the value as JSON typed by its field: numbers as numbers, logicals
// as booleans, dates as "YYYY-MM-DD", null markers (and numbers, logicals
// and dates that hold no value) as null, everything else as a string.
// False, with null written, when the record cannot be read.
bool PutJsonValue(Writer &out, DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field);

// Whether the text follows the JSON number grammar.
bool IsJsonNumber(std::string_view s);

} // namespace shpio_tool

#endif
