// Geometry fuzz target: hostile .shp/.shx pairs.
//
// Input framing: the first 4 bytes, little-endian, give the length L of the
// .shx file (cut to what follows); the next L bytes are the .shx and the
// rest is the .shp.  The pair is opened read-only and every record read,
// its extents recomputed and its rings rewound.  Then the pair is opened for
// update, a few records read are written back (in place and appended), each
// read back at once, and after closing and reopening the pair must hold
// what the handle held.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "shpio.h"

using namespace fuzzsupport;

namespace {

// Beyond this many records, read only the first and the last ones: a header
// may claim up to 256,000,000 records whose entries the file cannot hold.
constexpr int kMaxRecordsRead = 20000;
// Larger claimed counts make an append grow the index by gigabytes.
constexpr int kMaxRecordsForUpdate = 1000000;
constexpr int kRecordsWrittenBack = 4;

void ReadEverything(SHPHandle hSHP) {
    int nRecords = -1, nType = -1;
    double adfMin[4], adfMax[4];
    SHPGetInfo(hSHP, &nRecords, &nType, adfMin, adfMax);
    Check(nRecords >= 0 && nRecords <= 256000000, "record count out of range", nRecords);
    Check(nType >= 0 && nType <= 255, "shape type out of range", nType);
    for (int i = 0; i < nRecords; i++) {
        if (i == kMaxRecordsRead && nRecords - i > kMaxRecordsRead)
            i = nRecords - kMaxRecordsRead;
        SHPObject *psObject = SHPReadObject(hSHP, i);
        if (psObject == nullptr)
            continue;
        Check(psObject->nShapeId == i, "shape id", i);
        SHPComputeExtents(psObject);
        SHPRewindObject(hSHP, psObject);
        SHPDestroyObject(psObject);
    }
    Check(SHPReadObject(hSHP, -1) == nullptr && SHPReadObject(hSHP, nRecords) == nullptr,
          "index out of range read");
}

// Write record i back in place and as a new record; each must read back as
// written.  Returns the indices written.
std::vector<int> WriteBack(SHPHandle hSHP, int i) {
    std::vector<int> aiWritten;
    SHPObject *psObject = SHPReadObject(hSHP, i);
    if (psObject == nullptr)
        return aiWritten;
    for (int nShapeId : {i, -1}) {
        const int iWritten = SHPWriteObject(hSHP, nShapeId, psObject);
        if (iWritten < 0)
            continue;
        Check(nShapeId == -1 || iWritten == nShapeId, "replacement moved to another index", iWritten);
        SHPObject *psBack = SHPReadObject(hSHP, iWritten);
        CheckReadBack(psObject, psBack, iWritten);
        SHPDestroyObject(psBack);
        aiWritten.push_back(iWritten);
    }
    SHPDestroyObject(psObject);
    return aiWritten;
}

// Record i read from a handle, as an owned object or null.
struct Snapshot {
    SHPObject *psObject;
    int iShape;
};

void CheckSameRecord(const Snapshot &sBefore, SHPHandle hSHP) {
    SHPObject *psAfter = SHPReadObject(hSHP, sBefore.iShape);
    Check((psAfter == nullptr) == (sBefore.psObject == nullptr), "record readable before close only",
          sBefore.iShape);
    if (psAfter != nullptr && sBefore.psObject != nullptr && ReaderAccepts(sBefore.psObject))
        CheckReadBack(sBefore.psObject, psAfter, sBefore.iShape);
    SHPDestroyObject(psAfter);
}

void UpdateAndReopen(const std::string &sBase) {
    SHPHandle hSHP = SHPOpen(sBase.c_str(), "rb+");
    if (hSHP == nullptr)
        return;
    int nRecords = 0;
    SHPGetInfo(hSHP, &nRecords, nullptr, nullptr, nullptr);
    if (nRecords > kMaxRecordsForUpdate) {
        SHPClose(hSHP);
        return;
    }
    std::vector<int> aiWritten;
    for (int i = 0; i < nRecords && i < kRecordsWrittenBack; i++)
        for (int iWritten : WriteBack(hSHP, i))
            aiWritten.push_back(iWritten);

    // What the handle holds just before it is closed.
    std::vector<Snapshot> asBefore;
    for (int i : aiWritten)
        asBefore.push_back({SHPReadObject(hSHP, i), i});
    int nBefore = 0, nTypeBefore = 0;
    double adfMinBefore[4], adfMaxBefore[4];
    SHPGetInfo(hSHP, &nBefore, &nTypeBefore, adfMinBefore, adfMaxBefore);
    const int nFileSize = hSHP->nFileSize;
    const bool bUpdated = hSHP->bUpdated != 0;
    SHPClose(hSHP);

    hSHP = SHPOpen(sBase.c_str(), "rb");
    Check(hSHP != nullptr, "pair does not reopen after update");
    int nAfter = 0, nTypeAfter = 0;
    double adfMinAfter[4], adfMaxAfter[4];
    SHPGetInfo(hSHP, &nAfter, &nTypeAfter, adfMinAfter, adfMaxAfter);
    Check(nAfter == nBefore, "record count changed by close", nAfter);
    if (bUpdated) {
        Check(nTypeAfter == (nTypeBefore & 0xFF), "shape type changed by close", nTypeAfter);
        for (int j = 0; j < 4; j++)
            Check(SameBits(adfMinAfter[j], adfMinBefore[j]) && SameBits(adfMaxAfter[j], adfMaxBefore[j]),
                  "bounds changed by close", j);
        // The index is rewritten whole; a longer old file keeps its tail.
        Check(SizeOfFile(sBase + ".shx") >= 100 + 8 * static_cast<int64_t>(nBefore), "index file size",
              static_cast<long>(SizeOfFile(sBase + ".shx")));
        // The header holds the length in 16-bit words.
        Check(hSHP->nFileSize == (nFileSize & ~1), "file length field", hSHP->nFileSize);
    }
    for (const Snapshot &s : asBefore) {
        CheckSameRecord(s, hSHP);
        SHPDestroyObject(s.psObject);
    }
    SHPClose(hSHP);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 4)
        return 0;
    uint32_t nShxSize;
    std::memcpy(&nShxSize, pData, 4);
    pData += 4;
    nSize -= 4;
    if (nShxSize > nSize)
        nShxSize = static_cast<uint32_t>(nSize);

    // An index header may claim up to 256,000,000 records, which the open
    // meets with two zero-filled arrays of up to 1 GiB each; a unit test
    // covers that.  Here such claims would cost a second per input.
    if (nShxSize >= 28) {
        const uint32_t nWords = (uint32_t(pData[24]) << 24) | (uint32_t(pData[25]) << 16) |
                                (uint32_t(pData[26]) << 8) | uint32_t(pData[27]);
        if (nWords > 50 + 4 * static_cast<uint32_t>(kMaxRecordsForUpdate))
            return 0;
    }

    const std::string sBase = ScratchPath("geometry");
    WriteWholeFile(sBase + ".shx", pData, nShxSize);
    WriteWholeFile(sBase + ".shp", pData + nShxSize, nSize - nShxSize);

    SHPHandle hSHP = SHPOpen(sBase.c_str(), "rb");
    if (hSHP != nullptr) {
        ReadEverything(hSHP);
        SHPClose(hSHP);
        // Reading changes nothing on disk.
        Check(FileHolds(sBase + ".shx", pData, nShxSize) &&
                  FileHolds(sBase + ".shp", pData + nShxSize, nSize - nShxSize),
              "a read-only handle changed the files");
        UpdateAndReopen(sBase);
    }
    RemoveLayer(sBase);
    return 0;
}
