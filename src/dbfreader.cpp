// Table readers: a read cursor over an open table with a buffer of its own,
// giving records' bytes without the table's cache, and ranges of records'
// fields as typed columns.  Records are fetched a run at a time with one
// positioned read and the values taken from where they lie.

#include <cerrno>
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
    int iNext = 0;                       // the record after the last one read
    unsigned char *pabyCopy = nullptr;   // a record taken from the table's cache
};

// ---------------------------------------------------------------------------
// Values

namespace shpio {

void TrimFieldText(const unsigned char *pabyField, int nWidth, const char *&pachText, size_t &nLength) {
    const auto *pach = reinterpret_cast<const char *>(pabyField);
    const void *pvZero = std::memchr(pach, 0, static_cast<size_t>(nWidth));
    size_t nEnd = pvZero ? static_cast<size_t>(static_cast<const char *>(pvZero) - pach) : static_cast<size_t>(nWidth);
    size_t nStart = 0;
    while (nStart < nEnd && pach[nStart] == ' ')
        nStart++;
    while (nEnd > nStart && pach[nEnd - 1] == ' ')
        nEnd--;
    pachText = pach + nStart;
    nLength = nEnd - nStart;
}

bool IsNullText(const char *pachText, size_t nLength, char chType) {
    if (nLength == 0)
        return true;
    switch (chType) {
    case 'N':
    case 'F':
        return pachText[0] == '*';
    case 'D':
        return nLength >= 8 && std::memcmp(pachText, "00000000", 8) == 0;
    case 'L':
        return pachText[0] == '?';
    default:
        return false;
    }
}

} // namespace shpio

namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Integers: a sign, digits, and a fraction of zeros only.
int ParseInteger(const char *p, const char *pEnd, int64_t &nValue) {
    bool bNegative = false;
    if (p < pEnd && (*p == '+' || *p == '-'))
        bNegative = *p++ == '-';
    if (p == pEnd || !IsDigit(*p))
        return DBFV_INVALID;
    const uint64_t nLimit = bNegative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t n = 0;
    for (; p < pEnd && IsDigit(*p); p++) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (n > (nLimit - d) / 10)
            return DBFV_INVALID;
        n = n * 10 + d;
    }
    if (p < pEnd) {
        if (*p != '.')
            return DBFV_INVALID;
        for (p++; p < pEnd; p++)
            if (*p != '0')
                return DBFV_INVALID;
    }
    nValue = bNegative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return DBFV_VALUE;
}

// Decimal numbers: a sign, digits with at most one point (one digit at the
// least), an optional exponent; nothing else.
int ParseDecimal(const char *p, const char *pEnd, double &dfValue) {
    const char *pStart = p;
    if (p < pEnd && (*p == '+' || *p == '-'))
        p++;
    int nDigits = 0;
    for (; p < pEnd && IsDigit(*p); p++)
        nDigits++;
    if (p < pEnd && *p == '.')
        for (p++; p < pEnd && IsDigit(*p); p++)
            nDigits++;
    if (nDigits == 0)
        return DBFV_INVALID;
    if (p < pEnd && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < pEnd && (*p == '+' || *p == '-'))
            p++;
        if (p == pEnd || !IsDigit(*p))
            return DBFV_INVALID;
        while (p < pEnd && IsDigit(*p))
            p++;
    }
    if (p != pEnd)
        return DBFV_INVALID;
    if (*pStart == '+')
        pStart++;
    const std::from_chars_result r = std::from_chars(pStart, pEnd, dfValue, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == pEnd ? DBFV_VALUE : DBFV_INVALID;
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

int ParseDate(const char *p, size_t nLength, int64_t &nValue) {
    if (nLength != 8)
        return DBFV_INVALID;
    for (size_t i = 0; i < 8; i++)
        if (!IsDigit(p[i]))
            return DBFV_INVALID;
    const auto Number = [p](int nAt, int nCount) {
        int n = 0;
        for (int i = 0; i < nCount; i++)
            n = n * 10 + (p[nAt + i] - '0');
        return n;
    };
    const int y = Number(0, 4), m = Number(4, 2), d = Number(6, 2);
    static const int anDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > anDays[m - 1] + (m == 2 && bLeap ? 1 : 0))
        return DBFV_INVALID;
    nValue = DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    return DBFV_VALUE;
}

int ParseLogical(const char *p, size_t nLength, int64_t &nValue) {
    if (nLength != 1)
        return DBFV_INVALID;
    switch (p[0]) {
    case 'T':
    case 't':
    case 'Y':
    case 'y':
        nValue = 1;
        return DBFV_VALUE;
    case 'F':
    case 'f':
    case 'N':
    case 'n':
        nValue = 0;
        return DBFV_VALUE;
    default:
        return DBFV_INVALID;
    }
}

} // namespace

int shpio::ParseFieldText(const char *pachText, size_t nLength, char chType, int nKind, double &dfValue,
                          int64_t &nValue) {
    dfValue = 0.0;
    nValue = 0;
    if (IsNullText(pachText, nLength, chType))
        return DBFV_NULL;
    int nStatus = DBFV_INVALID;
    switch (nKind) {
    case DBFC_DOUBLE:
        nStatus = ParseDecimal(pachText, pachText + nLength, dfValue);
        break;
    case DBFC_INT64:
        nStatus = ParseInteger(pachText, pachText + nLength, nValue);
        break;
    case DBFC_LOGICAL:
        nStatus = ParseLogical(pachText, nLength, nValue);
        break;
    case DBFC_DATE:
        nStatus = ParseDate(pachText, nLength, nValue);
        break;
    default:
        break;
    }
    if (nStatus != DBFV_VALUE) {
        dfValue = 0.0;
        nValue = 0;
    }
    return nStatus;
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

template <class T> bool GrowArray(T *&pa, int64_t nRoom, int64_t n) {
    if (n <= nRoom && pa != nullptr)
        return true;
    const size_t nBytes = ArrayBytes(n, sizeof(T));
    if (nBytes == 0)
        return n == 0;
    void *pvGrown = GrowBuffer(pa, nBytes);
    if (pvGrown == nullptr)
        return false;
    pa = static_cast<T *>(pvGrown);
    return true;
}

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
    for (int r = 0; r < nRows; r++, pabyField += nLength) {
        const char *pach = nullptr;
        size_t nText = 0;
        TrimFieldText(pabyField, nWidth, pach, nText);
        double dfValue = 0.0;
        int64_t nValue = 0;
        const int nStatus = ParseFieldText(pach, nText, chType, c.nKind, dfValue, nValue);
        c.pabyStatus[r0 + r] = static_cast<unsigned char>(nStatus);
        c.nNull += nStatus == DBFV_NULL;
        c.nInvalid += nStatus == DBFV_INVALID;
        if (UsesDoubles(c.nKind))
            c.padfValue[r0 + r] = dfValue;
        else
            c.panValue[r0 + r] = nValue;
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
        for (int k = 0; k < nColumns; k++)
            PutRows(pasColumns[k], psDBF, pabyRows, nRows);
        r += nRows;
    }
    return r;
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
