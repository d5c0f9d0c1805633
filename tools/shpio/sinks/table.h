// Attribute values as the tool prints them.
#ifndef SHPIO_TOOL_TABLE_H
#define SHPIO_TOOL_TABLE_H

#include <shpio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sinks/output.h"
#include "sources/text_encoding.h"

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
// Text is converted to UTF-8 by the decoder, when one is given.
std::optional<std::string> DumpValue(DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field,
                                     TextDecoder *decoder = nullptr);

// Write the value as JSON typed by its field: numbers as numbers, logicals
// as booleans, dates as "YYYY-MM-DD", null markers (and numbers, logicals
// and dates that hold no value) as null, everything else as a string.
// Text is converted to UTF-8 by the decoder, when one is given.  Integers
// keep their digits, and so do decimals beyond 2^53.  False, with null
// written, when the record cannot be read.  A value written as null
// because it is no number or no date (see ValueProblem) adds 1 to
// *pnNulled, when given.
bool PutJsonValue(Writer &out, DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field,
                  TextDecoder *decoder = nullptr, int64_t *pnNulled = nullptr);

// The same from a value's stored text (trimmed, as DBFReadStringAttribute
// gives it) and whether DBFIsAttributeNULL calls it null.
void PutJsonValueOf(Writer &out, std::string_view text, bool bNull, const FieldInfo &field,
                    TextDecoder *decoder = nullptr, int64_t *pnNulled = nullptr);

// The value as CSV text, by the rule of PutJsonValue: numbers as stored,
// logicals true/false, dates YYYY-MM-DD, and empty for null markers and
// for what PutJsonValue writes as null (counted in *pnNulled, when given).
// False when the record cannot be read.
bool CsvValue(DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field, std::string &text,
              int64_t *pnNulled = nullptr);

// The same from a value's stored text (trimmed, as DBFReadStringAttribute
// gives it) and whether DBFIsAttributeNULL calls it null.
void CsvValueOf(std::string_view stored, bool bNull, const FieldInfo &field, std::string &text,
                int64_t *pnNulled = nullptr);

// The values of a run of records read at once, as text columns (one read
// per run of records instead of one per value), with their deletion
// flags.  One per thread: it reads through a table reader of its own.
class TableRun {
  public:
    // Columns of the fields whose keep[f] is true (all when keep is empty).
    TableRun(DBFHandle hDBF, const std::vector<FieldInfo> &fields, const std::vector<bool> &keep);
    ~TableRun();
    TableRun(const TableRun &) = delete;
    TableRun &operator=(const TableRun &) = delete;

    // Read records iFirst to iFirst + nCount - 1; false (nothing held)
    // when that cannot be done at all.
    bool Read(int iFirst, int nCount);
    void Clear() { nHeld_ = 0; }
    // The records a range visits, nVisited of them from iLow to iHigh (in
    // order), read at once when they lie close together, of the first
    // nRows; records picked by a box may lie far apart, and then nothing is
    // held (they are read one by one).
    void ReadVisited(int iLow, int iHigh, int nVisited, int nRows);
    // Whether record i is left out as a deleted record (LeavesOut), from
    // what the run holds when it holds the record.
    bool LeavesOut(DBFHandle hDBF, int i) const;
    bool Holds(int i) const { return i >= iFirst_ && i < iFirst_ + nHeld_; }
    // Record i (held): whether it could be read, and its deletion flag.
    bool Readable(int i) const;
    bool Deleted(int i) const;
    // Field f of record i (held, readable, f kept): its stored text and
    // whether DBFIsAttributeNULL calls it null.
    std::string_view Text(int i, size_t f, bool &bNull) const;

  private:
    DBFReader reader_ = nullptr;
    std::vector<DBFColumn> columns_; // the kept fields, then the deletion flags
    std::vector<int> slot_;          // per field: its column, or -1
    int iFirst_ = 0;
    int nHeld_ = 0;
};

// The line geojson and csv end with when values were written as null (or
// empty, pszWrittenAs) because they are no number or no date.
void ReportNulled(int64_t nNulled, const std::string &layerName, const char *pszWrittenAs);

// Whether the text follows the JSON number grammar.
bool IsJsonNumber(std::string_view s);

// What the text of a numeric field holds.  A number is the whole text
// (spaces around it aside): an optional sign, digits with at most one
// decimal point, an optional exponent.  "1,5", "12abc", "1.5.2", "inf" and
// "0x10" are not numbers; "1E400" is one that no double can hold, and so is
// "1E-400", which a double would hold as 0.
enum class NumberText { kBlank, kNumber, kNotANumber, kOutOfRange };
NumberText ParseNumberText(std::string_view text, double &dfValue);

// What the text of a date field holds: eight digits YYYYMMDD that name a
// day of the Gregorian calendar (year 1 to 9999), or not.
enum class DateText { kBlank, kDate, kImpossible, kNotADate };
DateText ParseDateText(std::string_view text);

// Why a value of a numeric or date field would be written as null, in the
// words of a check report ("holds \"1,5\", which is not a number"); empty
// when the value is sound, blank or a null marker.
std::string ValueProblem(const std::string &text, const FieldInfo &field);

} // namespace shpio_tool

#endif
