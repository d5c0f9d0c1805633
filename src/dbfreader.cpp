// Table readers: a read cursor over an open table with a buffer of its own,
// giving records' bytes without the table's cache, and ranges of records'
// fields as typed columns.  Records are fetched a run at a time with one
// positioned read and the values taken from where they lie.

#include <cerrno>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <new>

#include "common.h"
#include "dbfvalues.h"
#include "readat.h"
#include "reason.h"
#include "shpio.h"

using namespace shpio;

struct DBFReaderState {
    DBFFile *psDBF = nullptr;
    FileSource sSource;
    ReadWindow sWindow;
    int iNext = -1;                      // the record after the last one read (none at first)
    unsigned char *pabyCopy = nullptr;   // a record taken from the table's cache
};

// ---------------------------------------------------------------------------
// Values

namespace {

bool IsDigit(char ch) { return static_cast<unsigned char>(ch - '0') < 10; }

// Each scanner reads one value from p on, without looking past pEnd, and
// returns where it stopped, or null when the text there is not a value of
// its kind.  The caller then checks that only spaces follow (up to a zero
// byte, which ends a field's text).

// Eight bytes of text read as one word in memory order (the first byte
// lowest), whatever the host's byte order.
uint64_t TextWord(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if (std::endian::native == std::endian::big)
        SwapBytes(8, &v);
    return v;
}

bool AreEightDigits(uint64_t v) {
    return (v & 0xF0F0F0F0F0F0F0F0ull) == 0x3030303030303030ull &&
           ((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) == 0x3030303030303030ull;
}

// The number eight digits spell, in three multiplications.
uint64_t EightDigitsValue(uint64_t v) {
    v -= 0x3030303030303030ull;
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
         (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
        32;
    return v;
}

// The same for four bytes.
uint32_t TextQuarterWord(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if (std::endian::native == std::endian::big)
        SwapBytes(4, &v);
    return v;
}

bool AreFourDigits(uint32_t v) {
    return (v & 0xF0F0F0F0u) == 0x30303030u && ((v + 0x06060606u) & 0xF0F0F0F0u) == 0x30303030u;
}

uint32_t FourDigitsValue(uint32_t v) {
    v -= 0x30303030u;
    v = v * 10 + (v >> 8);
    return static_cast<uint32_t>(((uint64_t(v & 0x00FF00FFu) * (1 + (100u << 16))) >> 16) & 0xFFFFu);
}

// The digits from p on: folded into n (which wraps past 19 digits), their
// count added to nCount.  Returns where they end.
const char *FoldDigits(const char *p, const char *pEnd, uint64_t &n, int &nCount) {
    while (pEnd - p >= 8) {
        const uint64_t v = TextWord(p);
        if (!AreEightDigits(v))
            break;
        n = n * 100000000u + EightDigitsValue(v);
        p += 8;
        nCount += 8;
    }
    if (pEnd - p >= 4) {
        const uint32_t v = TextQuarterWord(p);
        if (AreFourDigits(v)) {
            n = n * 10000u + FourDigitsValue(v);
            p += 4;
            nCount += 4;
        }
    }
    for (; p < pEnd && IsDigit(*p); p++, nCount++)
        n = n * 10 + static_cast<unsigned>(*p - '0');
    return p;
}

// Integers: a sign, digits, and a fraction of zeros only.
const char *ScanInteger(const char *p, const char *pEnd, int64_t &nValue) {
    bool bNegative = false;
    if (p < pEnd && (*p == '+' || *p == '-'))
        bNegative = *p++ == '-';
    const char *pDigits = p;
    uint64_t n = 0;
    int nCount = 0;
    p = FoldDigits(p, pEnd, n, nCount);
    if (nCount == 0)
        return nullptr;
    // 18 digits cannot pass the 64-bit range; with more, count again,
    // checking every step.
    if (nCount > 18) {
        const uint64_t nLimit = bNegative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
        n = 0;
        for (const char *q = pDigits; q < p; q++) {
            const unsigned d = static_cast<unsigned>(*q - '0');
            if (n > (nLimit - d) / 10)
                return nullptr;
            n = n * 10 + d;
        }
    }
    if (p < pEnd && *p == '.')
        for (p++; p < pEnd && *p == '0'; p++) {
        }
    nValue = bNegative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return p;
}

// Exact powers of ten as doubles: 10^0 to 10^22.
constexpr double kExactPowersOfTen[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Decimal numbers: a sign, digits with at most one point (one digit at the
// least), an optional exponent.  The common case, at most 15 digits without
// an exponent, is one division of two exact doubles, hence correctly
// rounded; the rest goes to from_chars.
const char *ScanDecimal(const char *p, const char *pEnd, double &dfValue) {
    const char *pStart = p;
    bool bNegative = false;
    if (p < pEnd && (*p == '+' || *p == '-'))
        bNegative = *p++ == '-';
    uint64_t nMantissa = 0;
    int nDigits = 0;
    int nFraction = 0;
    p = FoldDigits(p, pEnd, nMantissa, nDigits);
    if (p < pEnd && *p == '.') {
        p = FoldDigits(p + 1, pEnd, nMantissa, nFraction);
        nDigits += nFraction;
    }
    if (nDigits == 0)
        return nullptr;
    const bool bExponent = p < pEnd && (*p == 'e' || *p == 'E');
    if (!bExponent && nDigits <= 15) { // nFraction <= 15 too
        const double dfMagnitude = static_cast<double>(nMantissa) / kExactPowersOfTen[nFraction];
        dfValue = bNegative ? -dfMagnitude : dfMagnitude;
        return p;
    }
    if (bExponent) {
        p++;
        if (p < pEnd && (*p == '+' || *p == '-'))
            p++;
        if (p == pEnd || !IsDigit(*p))
            return nullptr;
        while (p < pEnd && IsDigit(*p))
            p++;
    }
    if (*pStart == '+')
        pStart++;
    const std::from_chars_result r = std::from_chars(pStart, p, dfValue, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == p ? p : nullptr;
}

// Days from 1970-01-01 to a day of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t nEra = (y >= 0 ? y : y - 399) / 400;
    const unsigned nYearOfEra = static_cast<unsigned>(y - nEra * 400);
    const unsigned nDayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned nDayOfEra = nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
    return nEra * 146097 + static_cast<int64_t>(nDayOfEra) - 719468;
}

// A day as YYYYMMDD, years 1 to 9999.
const char *ScanDate(const char *p, const char *pEnd, int64_t &nValue) {
    if (pEnd - p < 8)
        return nullptr;
    int an[8];
    for (int i = 0; i < 8; i++) {
        if (!IsDigit(p[i]))
            return nullptr;
        an[i] = p[i] - '0';
    }
    const int y = an[0] * 1000 + an[1] * 100 + an[2] * 10 + an[3];
    const int m = an[4] * 10 + an[5];
    const int d = an[6] * 10 + an[7];
    static const int anDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > anDays[m - 1] + (m == 2 && bLeap ? 1 : 0))
        return nullptr;
    nValue = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    return p + 8;
}

const char *ScanLogical(const char *p, const char *pEnd, int64_t &nValue) {
    if (p == pEnd)
        return nullptr;
    switch (*p) {
    case 'T':
    case 't':
    case 'Y':
    case 'y':
        nValue = 1;
        return p + 1;
    case 'F':
    case 'f':
    case 'N':
    case 'n':
        nValue = 0;
        return p + 1;
    default:
        return nullptr;
    }
}

// Whether only spaces lie between p and pEnd, up to a zero byte.
bool RestIsBlank(const char *p, const char *pEnd) {
    while (p < pEnd && *p == ' ')
        p++;
    return p == pEnd || *p == '\0';
}

// Where the text of a field starts: past its leading spaces, eight at a
// time.
const char *SkipLeadingSpaces(const char *p, const char *pEnd) {
    constexpr uint64_t kSpaces = 0x2020202020202020ull;
    while (pEnd - p >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        if (v != kSpaces)
            return p + LeadingSpaceBytes(v ^ kSpaces);
        p += 8;
    }
    while (p < pEnd && *p == ' ')
        p++;
    return p;
}

// The value of a field's stored bytes [p, pEnd) for one column kind, with
// the null rules of the field's type, in one pass: the leading spaces, the
// null marker or the value, and then nothing but spaces (or a zero byte,
// which ends the text).
template <int kKind>
SHPIO_ALWAYS_INLINE int ScanFieldAs(const char *p, const char *pEnd, char chType, double &dfValue, int64_t &nValue) {
    p = SkipLeadingSpaces(p, pEnd);
    if (p == pEnd || *p == '\0')
        return DBFV_NULL;
    switch (chType) {
    case 'N':
    case 'F':
        if (*p == '*')
            return DBFV_NULL;
        break;
    case 'D':
        if (pEnd - p >= 8 && std::memcmp(p, "00000000", 8) == 0)
            return DBFV_NULL;
        break;
    case 'L':
        if (*p == '?')
            return DBFV_NULL;
        break;
    default:
        break;
    }
    const char *pStop = nullptr;
    if constexpr (kKind == DBFC_DOUBLE)
        pStop = ScanDecimal(p, pEnd, dfValue);
    else if constexpr (kKind == DBFC_INT64)
        pStop = ScanInteger(p, pEnd, nValue);
    else if constexpr (kKind == DBFC_LOGICAL)
        pStop = ScanLogical(p, pEnd, nValue);
    else
        pStop = ScanDate(p, pEnd, nValue);
    if (pStop == nullptr || !RestIsBlank(pStop, pEnd)) {
        dfValue = 0.0;
        nValue = 0;
        return DBFV_INVALID;
    }
    return DBFV_VALUE;
}

} // namespace

int shpio::ParseFieldText(const char *pachText, size_t nLength, char chType, int nKind, double &dfValue,
                          int64_t &nValue) {
    dfValue = 0.0;
    nValue = 0;
    const char *pEnd = pachText + nLength;
    switch (nKind) {
    case DBFC_DOUBLE:
        return ScanFieldAs<DBFC_DOUBLE>(pachText, pEnd, chType, dfValue, nValue);
    case DBFC_INT64:
        return ScanFieldAs<DBFC_INT64>(pachText, pEnd, chType, dfValue, nValue);
    case DBFC_LOGICAL:
        return ScanFieldAs<DBFC_LOGICAL>(pachText, pEnd, chType, dfValue, nValue);
    case DBFC_DATE:
        return ScanFieldAs<DBFC_DATE>(pachText, pEnd, chType, dfValue, nValue);
    default:
        return DBFV_INVALID;
    }
}

// ---------------------------------------------------------------------------
// Fetching records

namespace {

int64_t RecordOffset(const DBFFile *psDBF, int iRecord) {
    return static_cast<int64_t>(psDBF->nHeaderLength) +
           static_cast<int64_t>(iRecord) * static_cast<int64_t>(psDBF->nRecordLength);
}

// The records a reader can give: on a read-only table, those its file
// held when it was opened.
int RecordsHeld(const DBFFile *psDBF) {
    if (!psDBF->bReadOnly)
        return psDBF->nRecords;
    const int64_t nBytes = psDBF->nFileSizeAtOpen - psDBF->nHeaderLength;
    const int64_t nHeld = nBytes > 0 ? nBytes / psDBF->nRecordLength : 0;
    return nHeld < psDBF->nRecords ? static_cast<int>(nHeld) : psDBF->nRecords;
}

enum class Unread { kNone, kCutShort, kReadError, kNoMemory };

// Records iRecord onwards, back to back: nGot of them (at least 1, at most
// iLimit - iRecord), as far as one window holds when reading in order
// (or bRun).  Null when record iRecord cannot be read, saying why.  On a
// table open for update each record is read alone through its stream, and
// the one in the table's cache is taken from there.
const unsigned char *FetchRecords(DBFReaderState *psReader, int iRecord, int iLimit, bool bRun, int &nGot,
                                  Unread &eWhy) {
    const DBFFile *psDBF = psReader->psDBF;
    const int64_t nLength = psDBF->nRecordLength;
    nGot = 1;
    if (psReader->sSource.fd < 0) {
        EmptyWindow(psReader->sWindow);
        if (iRecord == psDBF->nCurrentRecord && psDBF->pabyCurrentRecord != nullptr) {
            if (psReader->pabyCopy == nullptr)
                psReader->pabyCopy = static_cast<unsigned char *>(MemAlloc(static_cast<size_t>(nLength)));
            if (psReader->pabyCopy == nullptr) {
                eWhy = Unread::kNoMemory;
                return nullptr;
            }
            std::memcpy(psReader->pabyCopy, psDBF->pabyCurrentRecord, static_cast<size_t>(nLength));
            return psReader->pabyCopy;
        }
    } else if (bRun || iRecord == psReader->iNext) {
        const int64_t nPerWindow = kWindowBytes / nLength > 1 ? kWindowBytes / nLength : 1;
        nGot = iLimit - iRecord < nPerWindow ? iLimit - iRecord : static_cast<int>(nPerWindow);
    }
    const int64_t nOffset = RecordOffset(psDBF, iRecord);
    int nFail = 0;
    const unsigned char *pabyRecords =
        WindowBytes(psReader->sWindow, psReader->sSource, nOffset, nLength, nGot * nLength, nFail);
    if (pabyRecords == nullptr) {
        eWhy = nFail == SHPIO_ERR_NO_MEMORY ? Unread::kNoMemory
               : nFail == SHPIO_ERR_IO      ? Unread::kReadError
                                            : Unread::kCutShort;
        return nullptr;
    }
    // A window that came back short (the file shrank) holds fewer.
    const int64_t nHeld = (psReader->sWindow.nStart + psReader->sWindow.nLength - nOffset) / nLength;
    if (nHeld < nGot)
        nGot = static_cast<int>(nHeld);
    psReader->iNext = iRecord + nGot;
    return pabyRecords;
}

void FailRecord(const DBFReaderState *psReader, int iRecord, Unread eWhy) {
    const DBFFile *psDBF = psReader->psDBF;
    switch (eWhy) {
    case Unread::kCutShort:
        Fail(SHPIO_ERR_DAMAGED, "%s: record %d lies past the end of the file", TableName(psDBF), iRecord);
        break;
    case Unread::kReadError:
        FailErrno(0, errno, "%s: cannot read record %d", TableName(psDBF), iRecord);
        break;
    case Unread::kNoMemory:
    case Unread::kNone:
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for record %d", TableName(psDBF), iRecord);
        break;
    }
}

// ---------------------------------------------------------------------------
// Columns

// Bytes of records whose fields are taken column by column.
constexpr int kRunBytes = 16 * 1024;

bool IsKnownKind(int nKind) { return nKind >= DBFC_TEXT && nKind <= DBFC_DELETED; }

bool UsesDoubles(int nKind) { return nKind == DBFC_DOUBLE; }

bool FixedColumnIsSound(const DBFColumn &c) {
    if (c.nRecordRoom < 0 || c.nTextRoom < 0)
        return false;
    const bool bRecords = c.nRecordRoom == 0;
    if (c.pabyStatus == nullptr && !bRecords)
        return false;
    if (c.nKind == DBFC_TEXT)
        return (c.panTextOffset != nullptr || bRecords) && (c.pachText != nullptr || c.nTextRoom == 0);
    if (UsesDoubles(c.nKind))
        return c.padfValue != nullptr || bRecords;
    return c.panValue != nullptr || bRecords;
}

bool ReserveColumn(DBFColumn &c, int64_t n, int nWidth) {
    const int64_t nHave = c.nRecordRoom;
    const int64_t nRoom = n > nHave ? n : nHave;
    bool bOk = GrowArray(c.pabyStatus, nHave, nRoom);
    if (c.nKind == DBFC_TEXT) {
        bOk = bOk && GrowArray(c.panTextOffset, nHave + 1, nRoom + 1);
        if (bOk && c.pachText == nullptr) {
            // A first guess; the read grows it as the texts need.
            const int64_t nGuess = n * (nWidth < 16 ? nWidth : 16);
            bOk = GrowArray(c.pachText, 0, nGuess > 0 ? nGuess : 1);
            c.nTextRoom = bOk ? (nGuess > 0 ? nGuess : 1) : 0;
        }
    } else if (UsesDoubles(c.nKind)) {
        bOk = bOk && GrowArray(c.padfValue, nHave, nRoom);
    } else {
        bOk = bOk && GrowArray(c.panValue, nHave, nRoom);
    }
    if (bOk)
        c.nRecordRoom = nRoom;
    return bOk;
}

// Room for nMore text bytes after nUsed.
bool ReserveText(DBFColumn &c, int64_t nUsed, int64_t nMore) {
    if (nUsed + nMore <= c.nTextRoom && c.pachText != nullptr)
        return true;
    int64_t nRoom = c.nTextRoom + c.nTextRoom / 2;
    if (nRoom < nUsed + nMore)
        nRoom = nUsed + nMore;
    if (!GrowArray(c.pachText, 0, nRoom))
        return false;
    c.nTextRoom = nRoom;
    return true;
}

// How many of nRows records, from pabyRows on, fit the text of a column of
// the caller's arrays.
int RowsThatFit(const DBFColumn &c, const DBFFile *psDBF, const unsigned char *pabyRows, int nRows) {
    const int nOffset = psDBF->panFieldOffset[c.iField];
    const int nWidth = psDBF->panFieldSize[c.iField];
    int64_t nUsed = c.panTextOffset != nullptr && c.nRecords > 0 ? c.panTextOffset[c.nRecords] : 0;
    for (int r = 0; r < nRows; r++) {
        const char *pach = nullptr;
        size_t nLength = 0;
        TrimFieldText(pabyRows + static_cast<int64_t>(r) * psDBF->nRecordLength + nOffset, nWidth, pach, nLength);
        nUsed += static_cast<int64_t>(nLength);
        if (nUsed > c.nTextRoom)
            return r;
    }
    return nRows;
}

// The typed values of nRows fields, nLength bytes apart.
template <int kKind>
void PutValues(DBFColumn &c, const unsigned char *pabyField, int64_t nLength, int nWidth, char chType, int nRows) {
    const int64_t r0 = c.nRecords;
    int nNull = 0;
    int nInvalid = 0;
    for (int r = 0; r < nRows; r++, pabyField += nLength) {
        const auto *pach = reinterpret_cast<const char *>(pabyField);
        double dfValue = 0.0;
        int64_t nValue = 0;
        const int nStatus = ScanFieldAs<kKind>(pach, pach + nWidth, chType, dfValue, nValue);
        c.pabyStatus[r0 + r] = static_cast<unsigned char>(nStatus);
        nNull += nStatus == DBFV_NULL;
        nInvalid += nStatus == DBFV_INVALID;
        if constexpr (kKind == DBFC_DOUBLE)
            c.padfValue[r0 + r] = dfValue;
        else
            c.panValue[r0 + r] = nValue;
    }
    c.nNull += nNull;
    c.nInvalid += nInvalid;
}

// Entries nRecords .. nRecords + nRows - 1 of a column from nRows records
// back to back.  The room is there.
void PutRows(DBFColumn &c, const DBFFile *psDBF, const unsigned char *pabyRows, int nRows) {
    const int64_t nLength = psDBF->nRecordLength;
    const int64_t r0 = c.nRecords;
    if (c.nKind == DBFC_DELETED) {
        for (int r = 0; r < nRows; r++) {
            c.pabyStatus[r0 + r] = DBFV_VALUE;
            c.panValue[r0 + r] = pabyRows[r * nLength] == '*';
        }
        c.nRecords += nRows;
        return;
    }
    const int nOffset = psDBF->panFieldOffset[c.iField];
    const int nWidth = psDBF->panFieldSize[c.iField];
    const char chType = psDBF->pachFieldType[c.iField];
    const unsigned char *pabyField = pabyRows + nOffset;
    if (c.nKind == DBFC_TEXT) {
        int64_t nUsed = c.panTextOffset[r0];
        for (int r = 0; r < nRows; r++, pabyField += nLength) {
            const char *pach = nullptr;
            size_t nText = 0;
            TrimFieldText(pabyField, nWidth, pach, nText);
            // The null rule of DBFIsAttributeNULL: a blank number is no null.
            const bool bNull = nText == 0 ? chType != 'N' && chType != 'F' && chType != 'D' && chType != 'L'
                                          : IsNullText(pach, nText, chType);
            c.pabyStatus[r0 + r] = bNull ? DBFV_NULL : DBFV_VALUE;
            c.nNull += bNull;
            if (nText > 0)
                std::memcpy(c.pachText + nUsed, pach, nText);
            nUsed += static_cast<int64_t>(nText);
            c.panTextOffset[r0 + r + 1] = nUsed;
        }
        c.nRecords += nRows;
        return;
    }
    switch (c.nKind) {
    case DBFC_DOUBLE:
        PutValues<DBFC_DOUBLE>(c, pabyField, nLength, nWidth, chType, nRows);
        break;
    case DBFC_INT64:
        PutValues<DBFC_INT64>(c, pabyField, nLength, nWidth, chType, nRows);
        break;
    case DBFC_LOGICAL:
        PutValues<DBFC_LOGICAL>(c, pabyField, nLength, nWidth, chType, nRows);
        break;
    default:
        PutValues<DBFC_DATE>(c, pabyField, nLength, nWidth, chType, nRows);
        break;
    }
    c.nRecords += nRows;
}

void PutUnreadable(DBFColumn &c) {
    const int64_t r = c.nRecords;
    c.pabyStatus[r] = DBFV_UNREADABLE;
    c.nInvalid++;
    if (c.nKind == DBFC_TEXT)
        c.panTextOffset[r + 1] = c.panTextOffset[r];
    else if (UsesDoubles(c.nKind))
        c.padfValue[r] = 0.0;
    else
        c.panValue[r] = 0;
    c.nRecords++;
}

} // namespace

// ===========================================================================
// Exported functions

DBFReader DBFCreateReader(DBFHandle hDBF) {
    if (hDBF == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFCreateReader: no table (a NULL handle)");
        return nullptr;
    }
    void *pvReader = MemAlloc(sizeof(DBFReaderState));
    if (pvReader == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a reader", TableName(hDBF));
        return nullptr;
    }
    auto *psReader = new (pvReader) DBFReaderState;
    psReader->psDBF = hDBF;
    psReader->sSource = SourceFor(hDBF->fp, hDBF->bReadOnly != 0, &hDBF->nStreamPos, &hDBF->nLastIO);
    return psReader;
}

void DBFDestroyReader(DBFReader psReader) {
    if (psReader == nullptr)
        return;
    ReleaseWindow(psReader->sWindow);
    MemFree(psReader->pabyCopy);
    psReader->~DBFReaderState();
    MemFree(psReader);
}

const char *DBFReaderReadTuple(DBFReader psReader, int iRecord) {
    if (psReader == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFReaderReadTuple: no reader");
        return nullptr;
    }
    const DBFFile *psDBF = psReader->psDBF;
    if (iRecord < 0 || iRecord >= psDBF->nRecords) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: no record %d (the table has %d)", TableName(psDBF), iRecord, psDBF->nRecords);
        return nullptr;
    }
    int nGot = 0;
    Unread eWhy = Unread::kNone;
    const int nHeld = RecordsHeld(psDBF);
    const unsigned char *pabyRecord =
        iRecord < nHeld ? FetchRecords(psReader, iRecord, nHeld, false, nGot, eWhy) : nullptr;
    if (pabyRecord == nullptr) {
        FailRecord(psReader, iRecord, iRecord < nHeld ? eWhy : Unread::kCutShort);
        return nullptr;
    }
    return reinterpret_cast<const char *>(pabyRecord);
}

int DBFReadColumns(DBFReader psReader, int iFirst, int nCount, int nFlags, DBFColumn *pasColumns, int nColumns) {
    if (psReader == nullptr || (pasColumns == nullptr && nColumns != 0) || nColumns < 0) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFReadColumns: no %s", psReader == nullptr ? "reader" : "columns");
        return -1;
    }
    const DBFFile *psDBF = psReader->psDBF;
    const bool bFixed = (nFlags & SHPIO_BATCH_FIXED) != 0;
    if (nCount < 0 || iFirst < 0 || iFirst > psDBF->nRecords || (nFlags & ~SHPIO_BATCH_FIXED) != 0) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: records %d to %d with flags 0x%x: no such range or flags", TableName(psDBF),
             iFirst, iFirst + (nCount > 0 ? nCount - 1 : 0), static_cast<unsigned>(nFlags));
        return -1;
    }
    for (int k = 0; k < nColumns; k++) {
        const DBFColumn &c = pasColumns[k];
        if (!IsKnownKind(c.nKind) || (c.nKind != DBFC_DELETED && (c.iField < 0 || c.iField >= psDBF->nFields))) {
            Fail(SHPIO_ERR_ARGUMENT, "%s: column %d asks for field %d as kind %d: no such field or kind",
                 TableName(psDBF), k, c.iField, c.nKind);
            return -1;
        }
        if (bFixed && !FixedColumnIsSound(c)) {
            Fail(SHPIO_ERR_ARGUMENT, "%s: column %d of fixed arrays has a negative room or a missing array",
                 TableName(psDBF), k);
            return -1;
        }
    }
    const int nHeld = RecordsHeld(psDBF);
    const int n = iFirst >= nHeld ? 0 : nCount < nHeld - iFirst ? nCount : nHeld - iFirst;
    int nFit = n;
    for (int k = 0; k < nColumns; k++) {
        DBFColumn &c = pasColumns[k];
        c.iFirst = iFirst;
        c.nRecords = 0;
        c.nNull = 0;
        c.nInvalid = 0;
        if (bFixed && c.nRecordRoom < nFit)
            nFit = static_cast<int>(c.nRecordRoom);
    }
    const auto OutOfMemory = [&](int r) {
        for (int k = 0; k < nColumns; k++)
            pasColumns[k].nRecords = r;
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for records %d to %d", TableName(psDBF), iFirst, iFirst + n - 1);
        return -1;
    };
    for (int k = 0; k < nColumns; k++) {
        DBFColumn &c = pasColumns[k];
        const int nWidth = c.nKind == DBFC_DELETED ? 1 : psDBF->panFieldSize[c.iField];
        if (!bFixed && !ReserveColumn(c, n, nWidth))
            return OutOfMemory(0);
        if (c.nKind == DBFC_TEXT && c.panTextOffset != nullptr)
            c.panTextOffset[0] = 0;
    }
    if (nColumns == 0)
        return nFit;
    int r = 0;
    while (r < nFit) {
        int nRows = 0;
        Unread eWhy = Unread::kNone;
        const unsigned char *pabyRows = FetchRecords(psReader, iFirst + r, iFirst + nFit, true, nRows, eWhy);
        if (pabyRows == nullptr) {
            if (eWhy == Unread::kNoMemory)
                return OutOfMemory(r);
            for (int k = 0; k < nColumns; k++)
                PutUnreadable(pasColumns[k]);
            r++;
            continue;
        }
        for (int k = 0; k < nColumns; k++) {
            DBFColumn &c = pasColumns[k];
            if (c.nKind != DBFC_TEXT)
                continue;
            if (bFixed) {
                nRows = RowsThatFit(c, psDBF, pabyRows, nRows);
            } else if (!ReserveText(c, c.panTextOffset[r],
                                    static_cast<int64_t>(nRows) * psDBF->panFieldSize[c.iField])) {
                return OutOfMemory(r);
            }
        }
        if (nRows == 0)
            break;
        // Column by column over runs of records that stay in the first
        // level cache, so that many columns do not each walk the window.
        const int nPerRun = psDBF->nRecordLength < kRunBytes ? kRunBytes / psDBF->nRecordLength : 1;
        for (int nDone = 0; nDone < nRows; nDone += nPerRun) {
            const int nRun = nRows - nDone < nPerRun ? nRows - nDone : nPerRun;
            const unsigned char *pabyRun = pabyRows + static_cast<int64_t>(nDone) * psDBF->nRecordLength;
            for (int k = 0; k < nColumns; k++)
                PutRows(pasColumns[k], psDBF, pabyRun, nRun);
        }
        r += nRows;
    }
    return r;
}

int DBFParseFieldText(const char *pachText, int nLength, char chType, int nKind, double *pdfValue, int64_t *pnValue) {
    if (nLength < 0 || (pachText == nullptr && nLength > 0) || nKind < DBFC_DOUBLE || nKind > DBFC_DATE) {
        Fail(SHPIO_ERR_ARGUMENT, "DBFParseFieldText: %s", nLength < 0 ? "a negative length"
                                                          : pachText == nullptr ? "no text"
                                                                                : "no such kind of value");
        return -1;
    }
    double dfValue = 0.0;
    int64_t nValue = 0;
    const int nStatus = ParseFieldText(nLength > 0 ? pachText : "", static_cast<size_t>(nLength), chType, nKind,
                                       dfValue, nValue);
    if (pdfValue != nullptr)
        *pdfValue = dfValue;
    if (pnValue != nullptr)
        *pnValue = nValue;
    return nStatus;
}

void DBFFreeColumn(DBFColumn *psColumn) {
    if (psColumn == nullptr)
        return;
    MemFree(psColumn->pabyStatus);
    MemFree(psColumn->padfValue);
    MemFree(psColumn->panValue);
    MemFree(psColumn->panTextOffset);
    MemFree(psColumn->pachText);
    const int iField = psColumn->iField;
    const int nKind = psColumn->nKind;
    *psColumn = DBFColumn{};
    psColumn->iField = iField;
    psColumn->nKind = nKind;
}
