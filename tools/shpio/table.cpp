/*
 * Reads attribute values from a DBF table and prints them, either as text for the dump or as JSON
 * typed by field. Callers first collect the fields with TableFields, then pass one FieldInfo with
 * a record and field number to DumpValue or PutJsonValue. Both fetch the stored text before they
 * test for null, so an unreadable record and a null value stay apart. The JSON path then branches
 * on the field type, and a number goes through IsJsonNumber to decide whether its digits can be
 * copied.
 */
#include "table.h"

#include <cstdlib>
#include <cmath>

namespace shpio_tool {

// The result is in file order, so the position of an entry is also the iField that the other
// functions take.
std::vector<FieldInfo> TableFields(DBFHandle hDBF) {
    std::vector<FieldInfo> fields;
    const int n = DBFGetFieldCount(hDBF);
    fields.reserve(static_cast<size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; i++) {
        FieldInfo f;
        char szName[12] = {};
        f.eType = DBFGetFieldInfo(hDBF, i, szName, &f.nWidth, &f.nDecimals);
        f.name = szName;
        f.chLetter = DBFGetNativeFieldType(hDBF, i);
        fields.push_back(f);
    }
    return fields;
}

namespace {

// An empty text does not stand alone: it would leave nothing visible in the dump, so DumpValue
// quotes it. "12.5" passes, "1 5" fails on its space.
bool StandsAlone(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s) {
        const bool bPlain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            c == '.' || c == '+' || c == '-' || c == '/' || c == '?' || c == '*';
        if (!bPlain)
            return false;
    }
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<std::string> DumpValue(DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field) {
    // Read the text first: a null test on a record that cannot be read
    // would not tell the two apart.
    const char *psz = DBFReadStringAttribute(hDBF, iRecord, iField);
    if (psz == nullptr)
        return std::nullopt;
    std::string text = psz;
    if (DBFIsAttributeNULL(hDBF, iRecord, iField))
        return std::string("NULL");
    // Text fields are quoted whatever they hold, so a stored word NULL cannot be mistaken for the
    // null marker's NULL.
    if (field.eType == DBFT_STRING || !StandsAlone(text))
        return Quoted(text);
    return text;
}

// Walks sign, integer part, fraction and exponent in turn, and accepts only when nothing is left
// over. "-0.5e3" passes; "+5", ".5" and "5." fail.
bool IsJsonNumber(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && s[i] == '-')
        i++;
    if (i >= n || !IsDigit(s[i]))
        return false;
    // A leading zero must be the whole integer part: for "007" i stops at 1, and the final
    // comparison with n refuses it.
    if (s[i] == '0')
        i++;
    else
        while (i < n && IsDigit(s[i]))
            i++;
    if (i < n && s[i] == '.') {
        i++;
        if (i >= n || !IsDigit(s[i]))
            return false;
        while (i < n && IsDigit(s[i]))
            i++;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            i++;
        if (i >= n || !IsDigit(s[i]))
            return false;
        while (i < n && IsDigit(s[i]))
            i++;
    }
    return i == n;
}

namespace {

void PutJsonNumber(Writer &out, DBFHandle hDBF, int iRecord, int iField, const std::string &text) {
    // The stored digits are exact; keep them when JSON can hold them as
    // they stand, so no digit is lost to a double.
    if (IsJsonNumber(text)) {
        out.Put(text);
        return;
    }
    // strtod only shows whether the text starts with a number; the value itself comes from the
    // library. "+5" is written through the double, while "***" gives null. JSON has no form for
    // infinity or NaN, hence the finite test.
    char *pszEnd = nullptr;
    (void)std::strtod(text.c_str(), &pszEnd);
    const double dfValue = DBFReadDoubleAttribute(hDBF, iRecord, iField);
    if (pszEnd == text.c_str() || !std::isfinite(dfValue))
        out.Put("null"); // no number in the text
    else
        out.Double(dfValue);
}

void PutJsonLogical(Writer &out, const std::string &text) {
    const char c = text.empty() ? ' ' : text[0];
    if (c == 'T' || c == 't' || c == 'Y' || c == 'y')
        out.Put("true");
    else if (c == 'F' || c == 'f' || c == 'N' || c == 'n')
        out.Put("false");
    else
        out.Put("null");
}

// "20240115" becomes "2024-01-15". The size test comes first, so the loop never indexes past a
// shorter text.
void PutJsonDate(Writer &out, const std::string &text) {
    bool bDigits = text.size() == 8;
    for (size_t i = 0; bDigits && i < 8; i++)
        bDigits = IsDigit(text[i]);
    if (!bDigits) {
        if (text.empty())
            out.Put("null");
        else
            PutJsonString(out, text); // not a date: keep the text as it is
        return;
    }
    // The array has no terminating zero, so its length is passed along with it.
    char sz[10] = {text[0], text[1], text[2], text[3], '-', text[4], text[5], '-', text[6], text[7]};
    out.Put('"');
    out.Put(std::string_view(sz, 10));
    out.Put('"');
}

} // namespace

// Each path writes exactly one JSON value, also when the result is false, so an object being
// written by the caller stays well formed.
bool PutJsonValue(Writer &out, DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field) {
    const char *psz = DBFReadStringAttribute(hDBF, iRecord, iField);
    if (psz == nullptr) {
        out.Put("null");
        return false;
    }
    const std::string text = psz; // the next read replaces the library's buffer
    if (DBFIsAttributeNULL(hDBF, iRecord, iField)) {
        out.Put("null");
        return true;
    }
    switch (field.eType) {
    case DBFT_INTEGER:
    case DBFT_DOUBLE:
        if (text.empty())
            out.Put("null");
        else
            PutJsonNumber(out, hDBF, iRecord, iField, text);
        break;
    case DBFT_LOGICAL:
        PutJsonLogical(out, text);
        break;
    case DBFT_DATE:
        PutJsonDate(out, text);
        break;
    default:
        PutJsonString(out, text);
        break;
    }
    return true;
}

} // namespace shpio_tool
