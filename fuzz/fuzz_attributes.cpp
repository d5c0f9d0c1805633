// Attribute fuzz target: the input is a .dbf file.  It is opened from the
// file and from memory, which must answer alike; then every field is
// described and looked up by name, every value of every record read
// through every reader (and as a raw record) and every text decoded to
// UTF-8 in the table's code page; then the table is reopened for update,
// a few values are written in an existing and an appended record, cloned,
// closed and read again.  Neither the table nor the clone may have grown by
// more than the records written into them.  No input is left out for
// claiming many records.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "shpio.h"

using namespace fuzzsupport;

namespace {

// A header may claim about 2^31 records of which the file holds none: every
// record the file holds is read, and of the rest the first and last few.
constexpr int kRecordsPastTheFile = 40;

// A text reader's result: null, or a text no longer than the field.
void CheckText(const char *psz, int nWidth, bool bTrimmed) {
    if (psz == nullptr)
        return;
    const size_t nLen = std::strlen(psz);
    Check(nLen <= static_cast<size_t>(nWidth), "text longer than its field", static_cast<long>(nLen));
    if (bTrimmed && nLen > 0)
        Check(psz[0] != ' ' && psz[nLen - 1] != ' ', "text not trimmed", static_cast<long>(nLen));
}

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), checked the slow, plain way.
bool IsValidUtf8(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n;) {
        const unsigned b = p[i];
        const size_t nSeq = b < 0x80                 ? 1
                            : b >= 0xC2 && b <= 0xDF ? 2
                            : b >= 0xE0 && b <= 0xEF ? 3
                            : b >= 0xF0 && b <= 0xF4 ? 4
                                                     : 0;
        if (nSeq == 0 || nSeq > n - i)
            return false;
        uint32_t cp = nSeq == 1 ? b : b & (0x7F >> nSeq);
        for (size_t k = 1; k < nSeq; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((nSeq == 3 && cp < 0x800) || (nSeq == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += nSeq;
    }
    return true;
}

// The text in UTF-8 through the table's decoder: valid whatever it holds.
void CheckDecoded(DBFTextDecoder *psDecoder, const char *psz) {
    if (psDecoder == nullptr || psz == nullptr)
        return;
    int nLength = -1, nFlags = -1;
    const char *pszUtf8 = DBFDecodeText(psDecoder, psz, static_cast<int>(std::strlen(psz)), &nLength, &nFlags);
    Check(pszUtf8 != nullptr, "text not decoded");
    Check(nLength >= 0 && (nFlags & ~(SHPIO_TEXT_REPLACED | SHPIO_TEXT_LATIN1)) == 0, "decoded length or flags",
          nFlags);
    Check(IsValidUtf8(reinterpret_cast<const unsigned char *>(pszUtf8), static_cast<size_t>(nLength)),
          "decoded text is not valid UTF-8", nLength);
}

void ReadRecord(DBFHandle hDBF, int iRecord, DBFTextDecoder *psDecoder) {
    const int nFields = DBFGetFieldCount(hDBF);
    for (int iField = 0; iField < nFields; iField++) {
        int nWidth = 0;
        DBFGetFieldInfo(hDBF, iField, nullptr, &nWidth, nullptr);
        DBFReadIntegerAttribute(hDBF, iRecord, iField);
        DBFReadDoubleAttribute(hDBF, iRecord, iField);
        const char *pszText = DBFReadStringAttribute(hDBF, iRecord, iField);
        CheckText(pszText, nWidth, true);
        CheckDecoded(psDecoder, pszText);
        CheckText(DBFReadLogicalAttribute(hDBF, iRecord, iField), nWidth, true);
        const char *pszDate = DBFReadDateAttribute(hDBF, iRecord, iField);
        if (pszDate != nullptr)
            Check(std::strlen(pszDate) <= 10, "date text longer than 10", static_cast<long>(std::strlen(pszDate)));
        const int bNull = DBFIsAttributeNULL(hDBF, iRecord, iField);
        Check(bNull == 0 || bNull == 1, "null flag", bNull);
    }
    const char *pachTuple = DBFReadTuple(hDBF, iRecord);
    if (pachTuple != nullptr) {
        // Copy every byte, so that the sanitizer sees a short buffer.
        std::vector<char> achCopy(static_cast<size_t>(hDBF->nRecordLength));
        std::memcpy(achCopy.data(), pachTuple, achCopy.size());
    }
}

void DescribeFields(DBFHandle hDBF) {
    const int nFields = DBFGetFieldCount(hDBF);
    for (int iField = 0; iField < nFields; iField++) {
        char szName[12];
        std::memset(szName, 'X', sizeof szName);
        int nWidth = -1, nDecimals = -1;
        const DBFFieldType eType = DBFGetFieldInfo(hDBF, iField, szName, &nWidth, &nDecimals);
        Check(eType != DBFT_INVALID, "field in range described as invalid", iField);
        Check(std::memchr(szName, '\0', sizeof szName) != nullptr, "field name not terminated", iField);
        Check(nWidth >= 0, "negative width", nWidth);
        DBFGetNativeFieldType(hDBF, iField);
        const int iFound = DBFGetFieldIndex(hDBF, szName);
        Check(iFound >= 0 && iFound <= iField, "field not found by its own name", iField);
    }
    Check(DBFGetFieldInfo(hDBF, nFields, nullptr, nullptr, nullptr) == DBFT_INVALID, "field past the end");
    Check(DBFGetNativeFieldType(hDBF, -1) == ' ', "native type of field -1");
}

// Records a table file of nFileSize bytes holds in full.
int64_t RecordsHeld(DBFHandle hDBF, int64_t nFileSize) {
    return nFileSize > hDBF->nHeaderLength ? (nFileSize - hDBF->nHeaderLength) / hDBF->nRecordLength : 0;
}

// DBFClassifyFieldText on a number or date field's text: a class of the
// field's kind, a value only where the class has one, and the date's digits.
void ClassifyText(const std::string &sText, char chType, int iRecord) {
    if (chType != 'N' && chType != 'F' && chType != 'D')
        return;
    double dfValue = -1;
    const int nClass = DBFClassifyFieldText(sText.data(), static_cast<int>(sText.size()), chType, &dfValue);
    if (chType == 'D') {
        Check(nClass == DBFTEXT_BLANK || nClass == DBFTEXT_DATE || nClass == DBFTEXT_NOT_A_DATE ||
                  nClass == DBFTEXT_NO_DAY, "date text class", iRecord);
        Check(nClass == DBFTEXT_DATE ? dfValue >= 10101 && dfValue <= 99991231 && dfValue == std::floor(dfValue)
                                     : dfValue == 0,
              "date text value", iRecord);
    } else {
        Check(nClass == DBFTEXT_BLANK || nClass == DBFTEXT_INTEGER || nClass == DBFTEXT_NUMBER ||
                  nClass == DBFTEXT_NOT_A_NUMBER || nClass == DBFTEXT_OUT_OF_RANGE, "number text class", iRecord);
        Check(nClass == DBFTEXT_INTEGER || nClass == DBFTEXT_NUMBER ? std::isfinite(dfValue)
              : nClass == DBFTEXT_OUT_OF_RANGE                     ? dfValue == 0 || std::isinf(dfValue)
                                                                   : dfValue == 0,
              "number text value", iRecord);
    }
}

// Every field as columns of every kind, in batches of 3 records, against
// the single-value readers: a text column holds what
// DBFReadStringAttribute gives, null where DBFIsAttributeNULL says so, and
// each typed column what DBFParseFieldText makes of that text; the bytes of
// DBFReaderReadTuple are those of DBFReadTuple.  The columns end where
// the file's records do.
void CompareColumns(DBFHandle hDBF, int64_t nHeld) {
    DBFReader psReader = DBFCreateReader(hDBF);
    Check(psReader != nullptr, "table reader not created");
    const int nFields = DBFGetFieldCount(hDBF);
    const int anKinds[] = {DBFC_TEXT, DBFC_DOUBLE, DBFC_INT64, DBFC_LOGICAL, DBFC_DATE};
    std::vector<DBFColumn> aColumns;
    for (int f = 0; f < nFields; f++)
        for (const int nKind : anKinds) {
            DBFColumn c{};
            c.iField = f;
            c.nKind = nKind;
            aColumns.push_back(c);
        }
    DBFColumn deleted{};
    deleted.nKind = DBFC_DELETED;
    aColumns.push_back(deleted);
    const int nRecords = DBFGetRecordCount(hDBF);
    const int nEnd = nHeld < nRecords ? static_cast<int>(nHeld) : nRecords;
    for (int i = 0; i < nEnd; i += 3) {
        const int n = DBFReadColumns(psReader, i, 3, 0, aColumns.data(), static_cast<int>(aColumns.size()));
        Check(n == (nEnd - i < 3 ? nEnd - i : 3), "columns read fewer records", n);
        for (int r = 0; r < n; r++) {
            const char *pachTuple = DBFReadTuple(hDBF, i + r);
            const char *pachMine = DBFReaderReadTuple(psReader, i + r);
            Check((pachTuple == nullptr) == (pachMine == nullptr), "tuple readers disagree", i + r);
            if (pachTuple != nullptr)
                Check(std::memcmp(pachTuple, pachMine, static_cast<size_t>(hDBF->nRecordLength)) == 0,
                      "tuple readers give other bytes", i + r);
            for (const DBFColumn &c : aColumns) {
                if (c.nKind == DBFC_DELETED) {
                    Check(c.panValue[r] == (pachTuple != nullptr && pachTuple[0] == '*'), "deletion flag", i + r);
                    continue;
                }
                const char *psz = DBFReadStringAttribute(hDBF, i + r, c.iField);
                if (psz == nullptr) {
                    Check(c.pabyStatus[r] == DBFV_UNREADABLE, "a value that cannot be read has a value", i + r);
                    continue;
                }
                const std::string sText = psz;
                if (c.nKind == DBFC_TEXT) {
                    const std::string sMine(c.pachText + c.panTextOffset[r],
                                            static_cast<size_t>(c.panTextOffset[r + 1] - c.panTextOffset[r]));
                    Check(sMine == sText, "text column differs", i + r);
                    const bool bNull = DBFIsAttributeNULL(hDBF, i + r, c.iField) == 1;
                    Check((c.pabyStatus[r] == DBFV_NULL) == bNull, "text column null differs", i + r);
                    ClassifyText(sText, hDBF->pachFieldType[c.iField], i + r);
                    continue;
                }
                double dfValue = 0;
                int64_t nValue = 0;
                const int nStatus = DBFParseFieldText(sText.data(), static_cast<int>(sText.size()),
                                                      hDBF->pachFieldType[c.iField], c.nKind, &dfValue, &nValue);
                Check(c.pabyStatus[r] == nStatus, "typed column status differs", i + r);
                if (c.nKind == DBFC_DOUBLE)
                    Check(SameBits(c.padfValue[r], dfValue), "number column differs", i + r);
                else
                    Check(c.panValue[r] == nValue, "integer column differs", i + r);
            }
        }
    }
    Check(DBFReadColumns(psReader, nEnd, 3, 0, aColumns.data(), static_cast<int>(aColumns.size())) == 0,
          "columns read past the file's records");
    for (DBFColumn &c : aColumns)
        DBFFreeColumn(&c);
    DBFDestroyReader(psReader);
}

void ReadEverything(DBFHandle hDBF, int64_t nFileSize) {
    DescribeFields(hDBF);
    // Texts in the code page of the table's language driver byte, or UTF-8.
    const int nDriver = DBFGetLanguageDriver(hDBF);
    Check(nDriver >= 0 && nDriver <= 255, "language driver byte", nDriver);
    const char *pszCodePage = DBFCodePageFromLanguageDriver(nDriver);
    DBFTextDecoder *psDecoder = DBFCreateTextDecoder(pszCodePage != nullptr ? pszCodePage : "UTF-8");
    const int nRecords = DBFGetRecordCount(hDBF);
    const int64_t nHeld = RecordsHeld(hDBF, nFileSize);
    for (int i = 0; i < nRecords; i++) {
        if (i == nHeld + kRecordsPastTheFile && nRecords - i > kRecordsPastTheFile)
            i = nRecords - kRecordsPastTheFile;
        ReadRecord(hDBF, i, psDecoder);
    }
    DBFDestroyTextDecoder(psDecoder);
    CompareColumns(hDBF, nHeld);
    Check(DBFReadStringAttribute(hDBF, nRecords, 0) == nullptr, "record past the end");
    Check(DBFReadTuple(hDBF, -1) == nullptr, "record -1");
}

// A value read as text, or a marker for none (the reader's buffer is
// reused by the next read).
std::string TextOrNone(const char *psz) { return psz != nullptr ? std::string("=") + psz : std::string("none"); }

// The table read from memory answers as the file does: the open, its
// reason, the schema and every value tried.
void CompareWithMemory(DBFHandle hFile, int nFileError, const std::string &sBase, const uint8_t *pData,
                       size_t nSize) {
    SHPIOClearLastError();
    DBFHandle hMem = DBFOpenMemory(sBase.c_str(), pData, nSize);
    Check((hMem == nullptr) == (hFile == nullptr), "table opens from one source only");
    if (hMem == nullptr) {
        Check(SHPIOGetLastError() == nFileError, "table open fails for another reason", SHPIOGetLastError());
        return;
    }
    const int nRecords = DBFGetRecordCount(hFile);
    const int nFields = DBFGetFieldCount(hFile);
    Check(DBFGetRecordCount(hMem) == nRecords && DBFGetFieldCount(hMem) == nFields &&
              hMem->nRecordLength == hFile->nRecordLength && hMem->nHeaderLength == hFile->nHeaderLength &&
              DBFGetLanguageDriver(hMem) == DBFGetLanguageDriver(hFile),
          "table headers differ between sources");
    const int64_t nHeld = RecordsHeld(hFile, static_cast<int64_t>(nSize));
    for (int i = 0; i < nRecords; i++) {
        if (i == nHeld + kRecordsPastTheFile && nRecords - i > kRecordsPastTheFile)
            i = nRecords - kRecordsPastTheFile;
        for (int iField = 0; iField < nFields; iField++) {
            const std::string sFile = TextOrNone(DBFReadStringAttribute(hFile, i, iField));
            const std::string sMem = TextOrNone(DBFReadStringAttribute(hMem, i, iField));
            Check(sFile == sMem, "values differ between sources", i);
        }
        const char *pachFile = DBFReadTuple(hFile, i);
        const std::string sFile = pachFile ? std::string(pachFile, static_cast<size_t>(hFile->nRecordLength)) : "";
        const char *pachMem = DBFReadTuple(hMem, i);
        Check((pachFile == nullptr) == (pachMem == nullptr), "raw record readable from one source only", i);
        if (pachMem != nullptr)
            Check(std::memcmp(pachMem, sFile.data(), sFile.size()) == 0, "raw records differ between sources", i);
    }
    DBFClose(hMem);
}

// Writes every kind of value into record iRecord, and the raw record given
// into the record before it.
void WriteValues(DBFHandle hDBF, int iRecord, const char *pachTuple) {
    const int nFields = DBFGetFieldCount(hDBF);
    for (int iField = 0; iField < nFields; iField++) {
        switch (iField % 7) {
        case 0:
            DBFWriteStringAttribute(hDBF, iRecord, iField, "fuzz");
            break;
        case 1:
            DBFWriteDoubleAttribute(hDBF, iRecord, iField, -1234.5678);
            break;
        case 2:
            DBFWriteIntegerAttribute(hDBF, iRecord, iField, 42);
            break;
        case 3:
            DBFWriteLogicalAttribute(hDBF, iRecord, iField, 'T');
            break;
        case 4:
            DBFWriteDateAttribute(hDBF, iRecord, iField, "20240229");
            break;
        case 5:
            DBFWriteAttributeDirectly(hDBF, iRecord, iField, "direct");
            break;
        default:
            DBFWriteNULLAttribute(hDBF, iRecord, iField);
            break;
        }
    }
    if (pachTuple != nullptr && iRecord > 0)
        DBFWriteTuple(hDBF, iRecord - 1, pachTuple);
}

// After a null was written to every field of iRecord, each reads as null:
// a date field when at least 8 wide, other non-text fields when not empty.
void CheckNulls(DBFHandle hDBF, int iRecord) {
    const int nFields = DBFGetFieldCount(hDBF);
    for (int iField = 0; iField < nFields; iField++) {
        int nWidth = 0;
        DBFGetFieldInfo(hDBF, iField, nullptr, &nWidth, nullptr);
        const char chType = DBFGetNativeFieldType(hDBF, iField);
        if ((chType == 'D' && nWidth < 8) || (chType != 'C' && nWidth < 1))
            continue;
        Check(DBFIsAttributeNULL(hDBF, iRecord, iField) == 1, "null written but not read", iField);
    }
}

void UpdateAndReopen(const std::string &sBase) {
    const int64_t nSizeBefore = SizeOfFile(sBase + ".dbf");
    DBFHandle hDBF = DBFOpen(sBase.c_str(), "rb+");
    if (hDBF == nullptr)
        return;
    const int nRecords = DBFGetRecordCount(hDBF);
    const int nFields = DBFGetFieldCount(hDBF);
    const int64_t nRecordLength = hDBF->nRecordLength;
    // A table opens for update only when it holds every record it claims.
    Check(RecordsHeld(hDBF, nSizeBefore) >= nRecords, "short table opened for update", nRecords);
    std::string sTuple;
    if (nRecords > 0) {
        const char *pachTuple = DBFReadTuple(hDBF, 0);
        if (pachTuple != nullptr)
            sTuple.assign(pachTuple, static_cast<size_t>(hDBF->nRecordLength));
        WriteValues(hDBF, 0, nullptr);
    }
    // An appended record: values, then nulls in every field of a second one.
    WriteValues(hDBF, nRecords, sTuple.empty() ? nullptr : sTuple.data());
    for (int iField = 0; iField < nFields; iField++)
        DBFWriteNULLAttribute(hDBF, nRecords + 1, iField);
    if (nFields > 0) {
        Check(DBFGetRecordCount(hDBF) == nRecords + 2, "appended records not counted", DBFGetRecordCount(hDBF));
        CheckNulls(hDBF, nRecords + 1);
    }
    DBFHandle hClone = DBFCloneEmpty(hDBF, ScratchPath("clone").c_str());
    if (hClone != nullptr) {
        Check(DBFGetFieldCount(hClone) == nFields, "clone field count", DBFGetFieldCount(hClone));
        Check(DBFGetRecordCount(hClone) == 0, "clone has records", DBFGetRecordCount(hClone));
        WriteValues(hClone, 0, nullptr);
        DBFClose(hClone);
    }
    const int nAfterWrites = DBFGetRecordCount(hDBF);
    DBFClose(hDBF);
    CheckGrowth(sBase + ".dbf", nSizeBefore, 2 * nRecordLength, "table grew by more than the records appended");
    // The clone: its header, its descriptors, a terminator and one record.
    const int64_t nCloneSize = SizeOfFile(ScratchPath("clone.dbf"));
    Check(nCloneSize <= 33 + 32 * static_cast<int64_t>(nFields) + nRecordLength, "clone larger than written",
          static_cast<long>(nCloneSize));

    hDBF = DBFOpen(sBase.c_str(), "rb");
    Check(hDBF != nullptr, "table does not reopen after update");
    Check(DBFGetFieldCount(hDBF) == nFields, "field count changed", DBFGetFieldCount(hDBF));
    Check(DBFGetRecordCount(hDBF) == nAfterWrites, "record count changed by close", DBFGetRecordCount(hDBF));
    if (nFields > 0)
        CheckNulls(hDBF, nRecords + 1);
    ReadEverything(hDBF, SizeOfFile(sBase + ".dbf"));
    DBFClose(hDBF);

    hClone = DBFOpen(ScratchPath("clone").c_str(), "rb");
    if (hClone != nullptr) {
        ReadEverything(hClone, nCloneSize);
        DBFClose(hClone);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    const std::string sBase = ScratchPath("attributes");
    WriteWholeFile(sBase + ".dbf", pData, nSize);
    SHPIOClearLastError();
    DBFHandle hDBF = DBFOpen(sBase.c_str(), "rb");
    CompareWithMemory(hDBF, SHPIOGetLastError(), sBase, pData, nSize);
    if (hDBF != nullptr) {
        ReadEverything(hDBF, static_cast<int64_t>(nSize));
        DBFClose(hDBF);
        // Reading changes nothing on disk.
        Check(FileHolds(sBase + ".dbf", pData, nSize), "a read-only table changed its file");
        UpdateAndReopen(sBase);
    }
    RemoveLayer(sBase);
    RemoveLayer(ScratchPath("clone"));
    return 0;
}
