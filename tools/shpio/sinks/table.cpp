/*
 * Turns stored dBase values into text for a readable dump, JSON and CSV. ClassifyText passes the
 * library's verdict on number and date texts to the JSON writers and, through ParseNumberText and
 * ParseDateText, to ValueProblem, which CsvValueOf asks what to leave empty. PutJsonValue and
 * CsvValue read one value and hand its copied text and null flag to PutJsonValueOf and CsvValueOf,
 * which need no table and so also suit text held by a TableRun. TableRun reads a run of records as
 * columns; its Text, Readable and Deleted may be asked only about records that Holds accepts.
 */
#include "sinks/table.h"

#include "sources/layer.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace shpio_tool {

// The position of an entry is the library's field index; TableRun relies on this when it turns
// positions in such a list into iField.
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

// Whether a dumped value can go without quotes. A space or a comma is enough to need them: "12.5"
// and "2024/01/31" pass, "1,5" and an empty text do not.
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

std::optional<std::string> DumpValue(DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field,
                                     TextDecoder *decoder) {
    // Read the text first: a null test on a record that cannot be read
    // would not tell the two apart.
    const char *psz = DBFReadStringAttribute(hDBF, iRecord, iField);
    if (psz == nullptr)
        return std::nullopt;
    std::string text = psz;
    if (DBFIsAttributeNULL(hDBF, iRecord, iField))
        return std::string("NULL");
    if (decoder != nullptr)
        text = std::string(decoder->Decode(text));
    // Text fields are quoted even when plain, so a text value that reads NULL differs from the
    // bare marker returned above.
    if (field.eType == DBFT_STRING || !StandsAlone(text))
        return Quoted(text);
    return text;
}

namespace {

// An exponent starts at s[i]: 'e' or 'E'.
bool HasExponent(std::string_view s, size_t i) { return i < s.size() && (s[i] == 'e' || s[i] == 'E'); }

// Step i past an exponent (the letter, a sign, at least one digit); false
// when no digit follows.
bool SkipExponent(std::string_view s, size_t &i) {
    const size_t n = s.size();
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        i++;
    if (i >= n || !IsDigit(s[i]))
        return false;
    while (i < n && IsDigit(s[i]))
        i++;
    return true;
}

} // namespace

// Walks the text once, each part leaving i on the first character it does not take; the text is a
// number only when i ends at n. The CSV reader types its values by this.
bool IsJsonNumber(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && s[i] == '-')
        i++;
    if (i >= n || !IsDigit(s[i]))
        return false;
    // A leading zero stands alone: for "012" i stops at 1, the '1' is neither a point nor an
    // exponent, and the final comparison fails.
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
    if (HasExponent(s, i) && !SkipExponent(s, i))
        return false;
    return i == n;
}

namespace {

std::string_view TrimSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// The library's reading of a number or date field's text (DBFTEXT_*).
int ClassifyText(std::string_view text, char chType, double &dfValue) {
    dfValue = 0;
    if (text.size() > static_cast<size_t>(INT_MAX)) // no field is that wide
        return chType == 'D' ? DBFTEXT_NOT_A_DATE : DBFTEXT_NOT_A_NUMBER;
    const int nClass = DBFClassifyFieldText(text.data(), static_cast<int>(text.size()), chType, &dfValue);
    // A negative class is a failure of the call, not a verdict on the text; passed on, it would
    // make ParseNumberText call the text no number.
    if (nClass < 0)
        throw std::bad_alloc();
    return nClass;
}

// An integer's digits in JSON form: no '+', no leading zeros, no "-0".
std::string IntegerDigits(std::string_view s) {
    // s must not be empty, since its front is read at once. "-007" loses two zeros and gives "-7";
    // "+000" keeps its last zero and gives "0".
    bool bNegative = false;
    if (s.front() == '+' || s.front() == '-') {
        bNegative = s.front() == '-';
        s.remove_prefix(1);
    }
    while (s.size() > 1 && s.front() == '0')
        s.remove_prefix(1);
    if (s == "0")
        bNegative = false;
    return (bNegative ? "-" : "") + std::string(s);
}

// A plain decimal whose whole part has digits ("+0123.4500") in JSON form
// ("123.45"; "123" for a fraction of zeros); false for a text with an
// exponent or without such a whole part.
bool DecimalDigits(std::string_view s, std::string &out) {
    const size_t nPoint = s.find('.');
    if (nPoint == std::string_view::npos || s.find_first_of("eEdD") != std::string_view::npos)
        return false;
    const std::string_view whole = s.substr(0, nPoint);
    if (whole.empty() || !IsDigit(whole.back()))
        return false;
    std::string_view fraction = s.substr(nPoint + 1);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.remove_suffix(1);
    // Right only while the whole part is not zero, as IntegerDigits would turn the "-0" of "-0.5"
    // into "0". The caller's limit of 2^53 sees to that.
    out = IntegerDigits(whole);
    if (!fraction.empty())
        out += "." + std::string(fraction);
    return true;
}

void PutJsonNumber(Writer &out, const std::string &raw, int64_t *pnNulled) {
    double dfValue = 0;
    const std::string_view text = TrimSpaces(raw);
    const int nClass = ClassifyText(text, 'N', dfValue);
    if (nClass != DBFTEXT_INTEGER && nClass != DBFTEXT_NUMBER) {
        out.Put("null"); // not wholly a number, or none a double can hold
        if (pnNulled != nullptr)
            ++*pnNulled;
        return;
    }
    // Integers keep their digits, so that identifiers wider than a
    // double's 53 bits stay exact, and so do decimals beyond 2^53, where a
    // double would lose digits the text holds (an identifier in N(20,3));
    // everything else is the shortest text that reads back as the same
    // double.
    std::string digits;
    // For "12345678901234567.125" the nearest double is 12345678901234568, so the second branch
    // writes the stored digits instead.
    if (nClass == DBFTEXT_INTEGER)
        out.Put(IntegerDigits(text));
    else if (std::fabs(dfValue) >= 9007199254740992.0 && DecimalDigits(text, digits))
        out.Put(digits);
    else
        out.Double(dfValue);
}

// Only the first character decides, and a blank or '?' becomes null. CsvValueOf repeats this list
// of letters, so the two must change together.
void PutJsonLogical(Writer &out, const std::string &text) {
    const char c = text.empty() ? ' ' : text[0];
    if (c == 'T' || c == 't' || c == 'Y' || c == 'y')
        out.Put("true");
    else if (c == 'F' || c == 'f' || c == 'N' || c == 'n')
        out.Put("false");
    else
        out.Put("null");
}

void PutJsonDate(Writer &out, const std::string &text, int64_t *pnNulled) {
    double dfDate = 0;
    const int nClass = ClassifyText(text, 'D', dfDate);
    if (nClass != DBFTEXT_DATE) {
        out.Put("null"); // no day of the calendar: nothing to make up
        // A blank date is an ordinary null and is not counted; other text that gives no date is.
        if (pnNulled != nullptr && nClass != DBFTEXT_BLANK)
            ++*pnNulled;
        return;
    }
    // YYYY-MM-DD from the eight digits the value holds.
    char sz[10] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0'};
    // Filled from the right, passing over the dashes, so early years keep their zeros: 20240131
    // gives "2024-01-31" and 10131 gives "0001-01-31".
    int nDigits = static_cast<int>(dfDate);
    for (int i = 9; i >= 0; i--)
        if (sz[i] != '-') {
            sz[i] = static_cast<char>('0' + nDigits % 10);
            nDigits /= 10;
        }
    out.Put('"');
    out.Put(std::string_view(sz, 10));
    out.Put('"');
}

} // namespace

// dfValue matters even when the result is kOutOfRange: ValueProblem tells too small from too large
// by whether it is 0.
NumberText ParseNumberText(std::string_view text, double &dfValue) {
    switch (ClassifyText(text, 'N', dfValue)) {
    case DBFTEXT_BLANK: return NumberText::kBlank;
    case DBFTEXT_INTEGER:
    case DBFTEXT_NUMBER: return NumberText::kNumber;
    case DBFTEXT_OUT_OF_RANGE: return NumberText::kOutOfRange;
    default: return NumberText::kNotANumber;
    }
}

DateText ParseDateText(std::string_view text) {
    double dfDate = 0;
    switch (ClassifyText(text, 'D', dfDate)) {
    case DBFTEXT_BLANK: return DateText::kBlank;
    case DBFTEXT_DATE: return DateText::kDate;
    case DBFTEXT_NO_DAY: return DateText::kImpossible;
    default: return DateText::kNotADate;
    }
}

// Logical and text fields have no problem here, whatever they hold. CsvValueOf empties each value
// that has one, so a new case changes the CSV output as well as the messages.
std::string ValueProblem(const std::string &text, const FieldInfo &field) {
    if (field.eType == DBFT_INTEGER || field.eType == DBFT_DOUBLE) {
        double v = 0;
        switch (ParseNumberText(text, v)) {
        case NumberText::kNotANumber:
            return "holds " + Quoted(text) + ", which is not a number";
        case NumberText::kOutOfRange:
            return "holds " + Quoted(text) + (v == 0 ? ", a number too small for a double (it would read as 0)"
                                                     : ", a number too large for a double");
        default:
            return "";
        }
    }
    if (field.eType == DBFT_DATE) {
        switch (ParseDateText(text)) {
        case DateText::kImpossible:
            return "holds " + Quoted(text) + ", which is no day of the calendar";
        case DateText::kNotADate:
            return "holds " + Quoted(text) + ", which is not a date (YYYYMMDD)";
        default:
            return "";
        }
    }
    return "";
}

bool PutJsonValue(Writer &out, DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field,
                  TextDecoder *decoder, int64_t *pnNulled) {
    const char *psz = DBFReadStringAttribute(hDBF, iRecord, iField);
    if (psz == nullptr) {
        out.Put("null");
        return false;
    }
    const std::string text = psz; // the next read replaces the library's buffer
    PutJsonValueOf(out, text, DBFIsAttributeNULL(hDBF, iRecord, iField) != 0, field, decoder, pnNulled);
    return true;
}

void PutJsonValueOf(Writer &out, std::string_view text, bool bNull, const FieldInfo &field, TextDecoder *decoder,
                    int64_t *pnNulled) {
    if (bNull) {
        out.Put("null");
        return;
    }
    switch (field.eType) {
    case DBFT_INTEGER:
    case DBFT_DOUBLE:
        // Empty text is an ordinary blank, null but not counted; PutJsonNumber would add it to
        // *pnNulled.
        if (text.empty())
            out.Put("null");
        else
            PutJsonNumber(out, std::string(text), pnNulled);
        break;
    case DBFT_LOGICAL:
        PutJsonLogical(out, std::string(text));
        break;
    case DBFT_DATE:
        PutJsonDate(out, std::string(text), pnNulled);
        break;
    default:
        PutJsonString(out, decoder != nullptr ? decoder->Decode(text) : text);
        break;
    }
}

} // namespace shpio_tool

namespace shpio_tool {

bool CsvValue(DBFHandle hDBF, int iRecord, int iField, const FieldInfo &field, std::string &text,
              int64_t *pnNulled) {
    text.clear();
    const char *psz = DBFReadStringAttribute(hDBF, iRecord, iField);
    if (psz == nullptr)
        return false;
    const std::string stored = psz;
    CsvValueOf(stored, DBFIsAttributeNULL(hDBF, iRecord, iField) != 0, field, text, pnNulled);
    return true;
}

void CsvValueOf(std::string_view stored, bool bNull, const FieldInfo &field, std::string &text, int64_t *pnNulled) {
    // stored must not be a view into text, which is emptied before stored is copied.
    text.clear();
    if (bNull)
        return;
    text.assign(stored.data(), stored.size());
    // The values geojson writes as null are empty here, by the same rule.
    if (!ValueProblem(text, field).empty()) {
        text.clear();
        if (pnNulled != nullptr)
            ++*pnNulled;
        return;
    }
    // Numbers and text stay as copied above: "007" in a numeric field remains "007", where JSON
    // gets 7.
    if (field.eType == DBFT_LOGICAL) {
        const char c = text.empty() ? ' ' : text[0];
        text = (c == 'T' || c == 't' || c == 'Y' || c == 'y')   ? "true"
               : (c == 'F' || c == 'f' || c == 'N' || c == 'n') ? "false"
                                                                : "";
    } else if (field.eType == DBFT_DATE && ParseDateText(text) == DateText::kDate) {
        // kDate means eight digits once the spaces are gone, so the three cuts stay in range:
        // "20240131" gives 2024, 01 and 31.
        const std::string_view d = TrimSpaces(text);
        text = std::string(d.substr(0, 4)) + "-" + std::string(d.substr(4, 2)) + "-" + std::string(d.substr(6, 2));
    } else if (field.eType == DBFT_DATE) {
        text.clear(); // blank
    }
}

// A keep that is not empty needs an entry for each field. With keep {true, false, true}, slot_
// becomes 0, -1, 1 and the deletion flags form column 2. They go last because Readable and Deleted
// find them through columns_.back().
TableRun::TableRun(DBFHandle hDBF, const std::vector<FieldInfo> &fields, const std::vector<bool> &keep)
    : reader_(DBFCreateReader(hDBF)), slot_(fields.size(), -1) {
    if (reader_ == nullptr)
        throw std::bad_alloc();
    for (size_t f = 0; f < fields.size(); f++) {
        if (!keep.empty() && !keep[f])
            continue;
        slot_[f] = static_cast<int>(columns_.size());
        DBFColumn c{};
        c.iField = static_cast<int>(f);
        c.nKind = DBFC_TEXT;
        columns_.push_back(c);
    }
    DBFColumn deleted{};
    deleted.nKind = DBFC_DELETED;
    columns_.push_back(deleted);
}

TableRun::~TableRun() {
    for (DBFColumn &c : columns_)
        DBFFreeColumn(&c);
    DBFDestroyReader(reader_);
}

bool TableRun::Read(int iFirst, int nCount) {
    iFirst_ = iFirst;
    const int n = DBFReadColumns(reader_, iFirst, nCount, 0, columns_.data(), static_cast<int>(columns_.size()));
    // Fewer records than asked for may come back, and Holds then accepts just those. After a
    // failure none are held, so LeavesOut asks the table itself.
    nHeld_ = n > 0 ? n : 0;
    return n >= 0;
}

void TableRun::ReadVisited(int iLow, int iHigh, int nVisited, int nRows) {
    Clear();
    if (iHigh > nRows - 1)
        iHigh = nRows - 1;
    // The whole span is read when it is at most four times the records visited: 25 records from 0
    // to 99 are read (99 < 100), but 25 from 0 to 100 are not. The result of Read can be ignored,
    // as a failure holds nothing.
    if (nVisited > 0 && iHigh >= iLow && iHigh - iLow < 4 * nVisited)
        Read(iLow, iHigh - iLow + 1);
}

bool TableRun::LeavesOut(DBFHandle hDBF, int i) const {
    // Holds has to come first, because Readable indexes the run without a range check.
    if (Holds(i) && Readable(i))
        return !DeletedRecordsIncluded() && Deleted(i);
    // Qualified, because inside the class the plain name would find this method.
    return shpio_tool::LeavesOut(hDBF, i);
}

bool TableRun::Readable(int i) const { return columns_.back().pabyStatus[i - iFirst_] != DBFV_UNREADABLE; }

bool TableRun::Deleted(int i) const { return columns_.back().panValue[i - iFirst_] != 0; }

// f must be a kept field, as slot_ is -1 for the others. A text lies between two neighbouring
// offsets: with offsets 0, 3, 3, 8, the run's second record is empty and its third has 5 bytes.
// The view points into the column's buffer, which the next Read fills anew.
std::string_view TableRun::Text(int i, size_t f, bool &bNull) const {
    const DBFColumn &c = columns_[static_cast<size_t>(slot_[f])];
    const int r = i - iFirst_;
    bNull = c.pabyStatus[r] == DBFV_NULL;
    return std::string_view(c.pachText + c.panTextOffset[r],
                            static_cast<size_t>(c.panTextOffset[r + 1] - c.panTextOffset[r]));
}

void ReportNulled(int64_t nNulled, const std::string &layerName, const char *pszWrittenAs) {
    if (nNulled <= 0)
        return;
    // Pending standard output goes first, so that on a shared terminal this line follows the
    // values it speaks of.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "shpio: %lld %s no number or no day of the calendar, written as %s (shpio check %s lists "
                 "them)\n",
                 static_cast<long long>(nNulled), nNulled == 1 ? "value is" : "values are", pszWrittenAs,
                 layerName.c_str());
}

} // namespace shpio_tool
