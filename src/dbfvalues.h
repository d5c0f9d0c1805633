// Attribute values as typed values: the field text of one record read as a
// number, an integer, a logical or a date, with the null rules of the
// field's type.  The column readers use it for every value.  Internal to
// the library.
#ifndef SHPIO_DBFVALUES_H
#define SHPIO_DBFVALUES_H

#include <cstddef>
#include <cstdint>

#include "shpio.h"

namespace shpio {

// The name of a table's file, for failure reasons.
const char *TableName(const DBFFile *psDBF);

// The stored text of a field (nWidth bytes) without leading and trailing
// spaces, up to its first zero byte: its start and length.
void TrimFieldText(const unsigned char *pabyField, int nWidth, const char *&pachText, size_t &nLength);

// Whether a trimmed text is the null marker of a field of type chType, or
// blank (DBFIsAttributeNULL's rule, blanks aside: blank is null in every
// typed column).
bool IsNullText(const char *pachText, size_t nLength, char chType);

// The trimmed text of a field read as a column kind (DBFC_DOUBLE, _INT64,
// _LOGICAL, _DATE): DBFV_VALUE with the value in dfValue or nValue,
// DBFV_NULL, or DBFV_INVALID.
int ParseFieldText(const char *pachText, size_t nLength, char chType, int nKind, double &dfValue, int64_t &nValue);

} // namespace shpio

#endif
