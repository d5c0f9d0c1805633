// Round-trip fuzz target: the input is a stream of choices that builds
// shapes of every type (appended, or replacing earlier records, null shapes
// among them), writes them, and reads them back on the same handle and
// after closing and reopening the pair.  Every value the record carries
// must come back bit for bit.  Then it builds a table of every field type
// and writes values through every writer; each record must hold, byte for
// byte, the stored form of the values (text left-aligned and cut to the
// width, numbers right-aligned in printf's form, null markers), and every
// reader must return that stored form.  The target aborts on any
// difference.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "choice_stream.h"
#include "fuzz_support.h"
#include "shpio.h"

using namespace fuzzsupport;

namespace {

const int kShapeTypes[] = {SHPT_POINT,       SHPT_ARC,        SHPT_POLYGON,    SHPT_MULTIPOINT, SHPT_POINTZ,
                           SHPT_ARCZ,        SHPT_POLYGONZ,   SHPT_MULTIPOINTZ, SHPT_POINTM,    SHPT_ARCM,
                           SHPT_POLYGONM,    SHPT_MULTIPOINTM, SHPT_MULTIPATCH};
constexpr int kMaxShapes = 12;
constexpr int kMaxVertices = 80;
constexpr int kMaxParts = 10;

// Any 64 bits, NaNs and infinities included.
double AnyDouble(ChoiceStream &fdp) {
    const uint64_t nBits = fdp.ConsumeIntegral<uint64_t>();
    double d;
    std::memcpy(&d, &nBits, sizeof d);
    return d;
}

// A coordinate: mostly small whole numbers (so rings have an orientation),
// sometimes any bits at all.
double Coordinate(ChoiceStream &fdp) {
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0)
        return AnyDouble(fdp);
    return fdp.ConsumeIntegralInRange<int>(-20, 20);
}

SHPObject *BuildShape(ChoiceStream &fdp, int nType) {
    const Family eFamily = FamilyOf(nType);
    const int nVertices = eFamily == Family::kNull ? 0
                          : eFamily == Family::kPoint
                              ? fdp.ConsumeIntegralInRange<int>(1, 3)
                              : fdp.ConsumeIntegralInRange<int>(0, kMaxVertices);
    std::vector<double> adfX(nVertices), adfY(nVertices), adfZ(nVertices), adfM(nVertices);
    for (int k = 0; k < nVertices; k++) {
        adfX[k] = Coordinate(fdp);
        adfY[k] = Coordinate(fdp);
        adfZ[k] = Coordinate(fdp);
        adfM[k] = Coordinate(fdp);
    }
    const bool bZ = fdp.ConsumeBool();
    const bool bM = fdp.ConsumeBool();
    int nParts = 0;
    std::vector<int> anStart, anType;
    if (eFamily == Family::kMultiPart) {
        nParts = fdp.ConsumeIntegralInRange<int>(0, kMaxParts);
        // Mostly ascending starts the reader accepts; sometimes any value,
        // which the reader must refuse when it breaks the rule.
        const bool bAnyStarts = fdp.ConsumeIntegralInRange<int>(0, 7) == 0;
        int nStart = 0;
        for (int i = 0; i < nParts; i++) {
            if (bAnyStarts) {
                anStart.push_back(fdp.ConsumeIntegral<int>());
            } else {
                anStart.push_back(i == 0 ? 0 : nStart);
                nStart += fdp.ConsumeIntegralInRange<int>(0, nVertices - nStart > 0 ? nVertices - nStart : 0);
            }
            anType.push_back(fdp.ConsumeIntegralInRange<int>(-1, 6));
        }
    }
    SHPObject *psObject = SHPCreateObject(nType, -1, nParts, anStart.data(), fdp.ConsumeBool() ? anType.data() : nullptr,
                                          nVertices, adfX.data(), adfY.data(), bZ ? adfZ.data() : nullptr,
                                          bM ? adfM.data() : nullptr);
    Check(psObject != nullptr, "SHPCreateObject failed", nType);
    if (fdp.ConsumeBool())
        SHPRewindObject(nullptr, psObject);
    // The writer stores the extents as they stand, even stale ones.
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) {
        double *apdf[8] = {&psObject->dfXMin, &psObject->dfYMin, &psObject->dfZMin, &psObject->dfMMin,
                           &psObject->dfXMax, &psObject->dfYMax, &psObject->dfZMax, &psObject->dfMMax};
        for (double *pdf : apdf)
            *pdf = AnyDouble(fdp);
    }
    return psObject;
}

void CheckRecord(SHPHandle hSHP, const SHPObject *psWritten, int iShape) {
    SHPObject *psRead = SHPReadObject(hSHP, iShape);
    if (ReaderAccepts(psWritten))
        CheckReadBack(psWritten, psRead, iShape);
    else
        Check(psRead == nullptr, "reader accepted unsound part starts", iShape);
    SHPDestroyObject(psRead);
}

void RoundTripShapes(ChoiceStream &fdp) {
    const int nFileType = fdp.PickValueInArray(kShapeTypes);
    const std::string sBase = ScratchPath("roundtrip");
    SHPHandle hSHP = SHPCreate(sBase.c_str(), nFileType);
    Check(hSHP != nullptr, "SHPCreate failed");

    std::vector<SHPObject *> apsModel; // what each record must hold
    // The .shp grows by a whole record at each append, and at each
    // replacement that does not fit the record's place (which then moves
    // to the end); anPlace holds the room of each record's place.
    int64_t nExpectedShp = 100;
    std::vector<int64_t> anPlace;
    const int nShapes = fdp.ConsumeIntegralInRange<int>(1, kMaxShapes);
    for (int s = 0; s < nShapes && fdp.remaining_bytes() > 0; s++) {
        const int nType = fdp.ConsumeIntegralInRange<int>(0, 7) == 0 ? SHPT_NULL : nFileType;
        SHPObject *psObject = BuildShape(fdp, nType);
        const int nCount = static_cast<int>(apsModel.size());
        const int nShapeId = nCount > 0 && fdp.ConsumeIntegralInRange<int>(0, 3) == 0
                                 ? fdp.ConsumeIntegralInRange<int>(0, nCount - 1)
                                 : -1;
        const int iWritten = SHPWriteObject(hSHP, nShapeId, psObject);
        Check(iWritten == (nShapeId == -1 ? nCount : nShapeId), "SHPWriteObject result", iWritten);
        const int64_t nRecordBytes = WrittenRecordBytes(psObject);
        if (nShapeId == -1 || anPlace[static_cast<size_t>(nShapeId)] < nRecordBytes)
            nExpectedShp += nRecordBytes;
        if (nShapeId == -1)
            anPlace.push_back(nRecordBytes);
        else
            anPlace[static_cast<size_t>(nShapeId)] = nRecordBytes;
        if (nShapeId == -1) {
            apsModel.push_back(psObject);
        } else {
            SHPDestroyObject(apsModel[nShapeId]);
            apsModel[nShapeId] = psObject;
        }
        CheckRecord(hSHP, psObject, iWritten);
    }

    double adfMin[4], adfMax[4];
    int nRecords = 0;
    SHPGetInfo(hSHP, &nRecords, nullptr, adfMin, adfMax);
    Check(nRecords == static_cast<int>(apsModel.size()), "record count", nRecords);
    const int64_t nFileSize = hSHP->nFileSize;
    SHPClose(hSHP);

    // The files on disk: .shp length field and size agree, .shx is exact.
    Check(SizeOfFile(sBase + ".shp") == nFileSize, "main file size", static_cast<long>(nFileSize));
    Check(nFileSize == nExpectedShp, "main file grew by other than the records written", static_cast<long>(nFileSize));
    Check(SizeOfFile(sBase + ".shx") == 100 + 8 * static_cast<int64_t>(nRecords), "index file size", nRecords);

    hSHP = SHPOpen(sBase.c_str(), "rb");
    Check(hSHP != nullptr, "pair does not reopen");
    int nAfter = 0, nTypeAfter = 0;
    double adfMinAfter[4], adfMaxAfter[4];
    SHPGetInfo(hSHP, &nAfter, &nTypeAfter, adfMinAfter, adfMaxAfter);
    Check(nAfter == nRecords && nTypeAfter == nFileType, "count or type after reopen", nAfter);
    Check(hSHP->nFileSize == nFileSize, "length field", hSHP->nFileSize);
    for (int j = 0; j < 4; j++)
        Check(SameBits(adfMin[j], adfMinAfter[j]) && SameBits(adfMax[j], adfMaxAfter[j]), "file bounds", j);
    for (int i = 0; i < nRecords; i++)
        CheckRecord(hSHP, apsModel[i], i);
    SHPClose(hSHP);
    for (SHPObject *psObject : apsModel)
        SHPDestroyObject(psObject);
    RemoveLayer(sBase);
}

// ---------------------------------------------------------------------------
// Attribute tables

struct FieldLayout {
    DBFFieldType eType;
    int nWidth;
    int nDecimals;
    char chLetter;
    int nOffset;
};

// A text of n characters from an alphabet with spaces in it (never a zero
// byte, which would end the field's text early).
std::string AnyText(ChoiceStream &fdp, int nMaxLen) {
    static const char kAlphabet[] = "ABCxyz019 .,-_/*?";
    const int n = fdp.ConsumeIntegralInRange<int>(0, nMaxLen);
    std::string s;
    for (int i = 0; i < n; i++)
        s += kAlphabet[fdp.ConsumeIntegralInRange<int>(0, static_cast<int>(sizeof kAlphabet) - 2)];
    return s;
}

// The stored form of a text: left-aligned, padded with spaces, cut to w.
void StoreText(std::string &sRecord, const FieldLayout &f, const std::string &sText) {
    std::string sField = sText.substr(0, static_cast<size_t>(f.nWidth));
    sField.resize(static_cast<size_t>(f.nWidth), ' ');
    sRecord.replace(static_cast<size_t>(f.nOffset), static_cast<size_t>(f.nWidth), sField);
}

// The stored form of a number in an 'N' field: printf's "%*d" of the value
// truncated toward zero, or "%*.*f"; cut to the width.  Returns whether it
// fitted.  NaN and infinities store the null marker.
bool StoreNumber(std::string &sRecord, const FieldLayout &f, double dfValue) {
    if (!std::isfinite(dfValue)) {
        sRecord.replace(static_cast<size_t>(f.nOffset), static_cast<size_t>(f.nWidth),
                        static_cast<size_t>(f.nWidth), '*');
        return false;
    }
    char szText[512];
    if (f.nDecimals == 0)
        std::snprintf(szText, sizeof szText, "%*d", f.nWidth, static_cast<int>(dfValue));
    else
        std::snprintf(szText, sizeof szText, "%*.*f", f.nWidth, f.nDecimals, dfValue);
    const std::string sText = std::string(szText).substr(0, 399);
    sRecord.replace(static_cast<size_t>(f.nOffset), static_cast<size_t>(f.nWidth),
                    sText.substr(0, static_cast<size_t>(f.nWidth)));
    return sText.size() <= static_cast<size_t>(f.nWidth);
}

void StoreNull(std::string &sRecord, const FieldLayout &f) {
    const char chMarker = f.chLetter == 'N' ? '*' : f.chLetter == 'D' ? '0' : f.chLetter == 'L' ? '?' : '\0';
    sRecord.replace(static_cast<size_t>(f.nOffset), static_cast<size_t>(f.nWidth), static_cast<size_t>(f.nWidth),
                    chMarker);
}

// A number the writers take in every field: small, with a few decimals,
// within the int range when the field has no decimals; sometimes any bits.
double AnyNumber(ChoiceStream &fdp, const FieldLayout &f) {
    if (f.nDecimals > 0 && fdp.ConsumeIntegralInRange<int>(0, 15) == 0)
        return AnyDouble(fdp);
    const double dfWhole = fdp.ConsumeIntegralInRange<int>(-2000000, 2000000);
    return dfWhole / std::pow(10.0, fdp.ConsumeIntegralInRange<int>(0, 6));
}

// Write one value into field iField of record iRecord with a writer chosen
// by the input, and apply it to the model of the record.
void WriteOneValue(ChoiceStream &fdp, DBFHandle hDBF, const std::vector<FieldLayout> &aFields, int iRecord,
                   int iField, std::string &sRecord) {
    const FieldLayout &f = aFields[iField];
    int nResult = -1, nExpected = 1;
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: // the writer of the field's own type
        switch (f.eType) {
        case DBFT_STRING: {
            const std::string sText = AnyText(fdp, f.nWidth + 3);
            nResult = DBFWriteStringAttribute(hDBF, iRecord, iField, sText.c_str());
            StoreText(sRecord, f, sText);
            nExpected = sText.size() <= static_cast<size_t>(f.nWidth);
            break;
        }
        case DBFT_INTEGER: {
            const int nValue = fdp.ConsumeBool() ? fdp.ConsumeIntegral<int>() : fdp.ConsumeIntegralInRange<int>(-999, 999);
            nResult = DBFWriteIntegerAttribute(hDBF, iRecord, iField, nValue);
            nExpected = StoreNumber(sRecord, f, nValue);
            break;
        }
        case DBFT_DOUBLE: {
            const double dfValue = AnyNumber(fdp, f);
            nResult = DBFWriteDoubleAttribute(hDBF, iRecord, iField, dfValue);
            nExpected = StoreNumber(sRecord, f, dfValue);
            break;
        }
        case DBFT_LOGICAL: {
            const char chValue = fdp.PickValueInArray({'T', 'F', 't', '?', 'Y'});
            nResult = DBFWriteLogicalAttribute(hDBF, iRecord, iField, chValue);
            if (chValue == 'T' || chValue == 'F')
                sRecord[static_cast<size_t>(f.nOffset)] = chValue;
            break;
        }
        default: { // DBFT_DATE
            char szDate[16];
            std::snprintf(szDate, sizeof szDate, "%04d%02d%02d", fdp.ConsumeIntegralInRange<int>(0, 9999),
                          fdp.ConsumeIntegralInRange<int>(1, 12), fdp.ConsumeIntegralInRange<int>(1, 31));
            nResult = DBFWriteDateAttribute(hDBF, iRecord, iField, szDate);
            StoreText(sRecord, f, szDate);
            break;
        }
        }
        break;
    case 1: // a number into a numeric field, a text elsewhere
        if (f.chLetter == 'N') {
            const double dfValue = AnyNumber(fdp, f);
            nResult = DBFWriteDoubleAttribute(hDBF, iRecord, iField, dfValue);
            nExpected = StoreNumber(sRecord, f, dfValue);
        } else if (f.chLetter == 'C') {
            nResult = DBFWriteStringAttribute(hDBF, iRecord, iField, nullptr);
            StoreNull(sRecord, f);
        } else {
            nResult = DBFWriteNULLAttribute(hDBF, iRecord, iField);
            StoreNull(sRecord, f);
        }
        break;
    case 2:
        nResult = DBFWriteNULLAttribute(hDBF, iRecord, iField);
        StoreNull(sRecord, f);
        break;
    default: { // any text into any field, cut without complaint
        const std::string sText = AnyText(fdp, f.nWidth + 3);
        nResult = DBFWriteAttributeDirectly(hDBF, iRecord, iField, sText.c_str());
        StoreText(sRecord, f, sText);
        break;
    }
    }
    Check(nResult == nExpected, "attribute writer result", iField * 1000L + nResult);
}

// The text readers' form of a stored field: up to its first zero byte,
// without leading and trailing spaces.
std::string ReadForm(const std::string &sRecord, const FieldLayout &f) {
    std::string s = sRecord.substr(static_cast<size_t>(f.nOffset), static_cast<size_t>(f.nWidth));
    s = s.substr(0, s.find('\0'));
    const size_t nFirst = s.find_first_not_of(' ');
    if (nFirst == std::string::npos)
        return "";
    return s.substr(nFirst, s.find_last_not_of(' ') - nFirst + 1);
}

bool NullForm(const std::string &sText, const FieldLayout &f) {
    switch (f.chLetter) {
    case 'N':
        return !sText.empty() && sText[0] == '*';
    case 'D':
        return sText.compare(0, 8, "00000000") == 0 && sText.size() >= 8;
    case 'L':
        return !sText.empty() && sText[0] == '?';
    default:
        return sText.empty();
    }
}

void CheckTable(DBFHandle hDBF, const std::vector<FieldLayout> &aFields, const std::vector<std::string> &asRecords) {
    Check(DBFGetRecordCount(hDBF) == static_cast<int>(asRecords.size()), "table record count",
          DBFGetRecordCount(hDBF));
    Check(DBFGetFieldCount(hDBF) == static_cast<int>(aFields.size()), "table field count", DBFGetFieldCount(hDBF));
    for (size_t i = 0; i < asRecords.size(); i++) {
        const int iRecord = static_cast<int>(i);
        const char *pachTuple = DBFReadTuple(hDBF, iRecord);
        Check(pachTuple != nullptr && std::memcmp(pachTuple, asRecords[i].data(), asRecords[i].size()) == 0,
              "stored record", iRecord);
        for (size_t j = 0; j < aFields.size(); j++) {
            const int iField = static_cast<int>(j);
            const std::string sExpected = ReadForm(asRecords[i], aFields[j]);
            const char *pszText = DBFReadStringAttribute(hDBF, iRecord, iField);
            Check(pszText != nullptr && sExpected == pszText, "text read back", iRecord * 1000L + iField);
            Check(DBFIsAttributeNULL(hDBF, iRecord, iField) == (NullForm(sExpected, aFields[j]) ? 1 : 0),
                  "null flag read back", iRecord * 1000L + iField);
            if (aFields[j].eType == DBFT_DATE && sExpected.size() == 8 && sExpected.find(' ') == std::string::npos) {
                const std::string sSlashed = sExpected.substr(0, 4) + "/" + sExpected.substr(4, 2) + "/" +
                                             sExpected.substr(6, 2);
                const char *pszDate = DBFReadDateAttribute(hDBF, iRecord, iField);
                Check(pszDate != nullptr && sSlashed == pszDate, "date read back", iRecord * 1000L + iField);
            }
        }
    }
}

void RoundTripAttributes(ChoiceStream &fdp) {
    const std::string sBase = ScratchPath("roundtrip");
    DBFHandle hDBF = DBFCreate(sBase.c_str());
    Check(hDBF != nullptr, "DBFCreate failed");
    std::vector<FieldLayout> aFields;
    int nRecordLength = 1;
    const int nFields = fdp.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < nFields; i++) {
        FieldLayout f{DBFT_STRING, 0, 0, 'C', nRecordLength};
        switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            f.nWidth = fdp.ConsumeIntegralInRange<int>(1, fdp.ConsumeBool() ? 300 : 20);
            break;
        case 1:
            f = {DBFT_INTEGER, fdp.ConsumeIntegralInRange<int>(1, 20), 0, 'N', nRecordLength};
            break;
        case 2:
            f = {DBFT_DOUBLE, fdp.ConsumeIntegralInRange<int>(3, 25), 0, 'N', nRecordLength};
            f.nDecimals = fdp.ConsumeIntegralInRange<int>(1, f.nWidth - 2 < 15 ? f.nWidth - 2 : 15);
            break;
        case 3:
            f = {DBFT_LOGICAL, 1, 0, 'L', nRecordLength};
            break;
        default:
            f = {DBFT_DATE, 8, 0, 'D', nRecordLength};
            break;
        }
        const std::string sName = "FIELD" + std::to_string(i);
        Check(DBFAddField(hDBF, sName.c_str(), f.eType, f.nWidth, f.nDecimals) == i, "DBFAddField", i);
        aFields.push_back(f);
        nRecordLength += f.nWidth;
    }

    std::vector<std::string> asRecords;
    const int nWrites = fdp.ConsumeIntegralInRange<int>(1, 40);
    for (int w = 0; w < nWrites && fdp.remaining_bytes() > 0; w++) {
        const int nCount = static_cast<int>(asRecords.size());
        // Mostly the newest record or a new one; sometimes an older one.
        int iRecord = nCount == 0 || fdp.ConsumeIntegralInRange<int>(0, 2) == 0
                          ? nCount
                          : fdp.ConsumeIntegralInRange<int>(nCount > 3 ? nCount - 3 : 0, nCount - 1);
        if (iRecord == nCount)
            asRecords.push_back(std::string(static_cast<size_t>(nRecordLength), ' '));
        const int iField = fdp.ConsumeIntegralInRange<int>(0, nFields - 1);
        WriteOneValue(fdp, hDBF, aFields, iRecord, iField, asRecords[static_cast<size_t>(iRecord)]);
    }
    CheckTable(hDBF, aFields, asRecords);
    DBFClose(hDBF);

    // The file itself: the header's count and lengths, and every record.
    FILE *fp = std::fopen((sBase + ".dbf").c_str(), "rb");
    Check(fp != nullptr, "table file missing");
    std::string sFile;
    char ab[4096];
    size_t n;
    while ((n = std::fread(ab, 1, sizeof ab, fp)) > 0)
        sFile.append(ab, n);
    std::fclose(fp);
    const size_t nHeaderLength = 33 + 32 * aFields.size();
    Check(sFile.size() == nHeaderLength + asRecords.size() * static_cast<size_t>(nRecordLength), "table file size",
          static_cast<long>(sFile.size()));
    const auto *paby = reinterpret_cast<const unsigned char *>(sFile.data());
    Check((paby[4] | paby[5] << 8 | paby[6] << 16 | static_cast<uint32_t>(paby[7]) << 24) == asRecords.size(),
          "header record count");
    Check(static_cast<size_t>(paby[8] | paby[9] << 8) == nHeaderLength && (paby[10] | paby[11] << 8) == nRecordLength,
          "header lengths");
    for (size_t i = 0; i < asRecords.size(); i++)
        Check(sFile.compare(nHeaderLength + i * static_cast<size_t>(nRecordLength),
                            static_cast<size_t>(nRecordLength), asRecords[i]) == 0,
              "record bytes in the file", static_cast<long>(i));

    hDBF = DBFOpen(sBase.c_str(), "rb");
    Check(hDBF != nullptr, "table does not reopen");
    CheckTable(hDBF, aFields, asRecords);
    DBFClose(hDBF);
    RemoveLayer(sBase);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    ChoiceStream fdp(pData, nSize);
    RoundTripShapes(fdp);
    RoundTripAttributes(fdp);
    return 0;
}
