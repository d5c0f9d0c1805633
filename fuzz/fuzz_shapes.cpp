// Geometry fuzz target: hostile .shp/.shx pairs.
//
// Input framing: the first 4 bytes, little-endian, give the length L of the
// .shx file (cut to what follows); the next L bytes are the .shx and the
// rest is the .shp.  The pair is opened read-only, from the files and from
// memory, which must answer alike (the open, its reason, every record);
// every record is read, its extents recomputed, its rings rewound and
// grouped.  Then the pair is opened for update, a few records read are
// written back (in place and appended), each
// read back at once, and after closing and reopening the pair must hold
// what the handle held, and neither file may have grown by more than the
// records, record headers and index entries that were written.  No input
// is left out for claiming much: a header that claims millions of records
// in a small file must cost little.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "shpio.h"

using namespace fuzzsupport;

namespace {

// Records past the entries a handle holds read as null without touching the
// file; of those, only the first and last few are tried.
constexpr int kRecordsPastTheEntries = 64;
constexpr int kRecordsWrittenBack = 4;

// Every ring belongs to one polygon whose outer ring is an outer ring, and
// the count returned is the number of outer rings.
void CheckRingGrouping(const SHPObject *psObject) {
    const auto n = static_cast<size_t>(psObject->nParts);
    std::vector<int> anOuter(n), anDepth(n);
    std::vector<double> adfArea2(n);
    const int nPolygons = SHPGroupObjectRings(psObject, anOuter.data(), anDepth.data(), adfArea2.data());
    Check(nPolygons >= 0, "ring grouping failed", nPolygons);
    int nOuter = 0;
    for (size_t p = 0; p < n; p++) {
        const int o = anOuter[p];
        Check(o >= -1 && o < static_cast<int>(n), "outer ring out of range", o);
        Check((o < 0) == (anDepth[p] < 0), "depth of a part in no polygon", static_cast<int>(p));
        if (o >= 0)
            Check(anOuter[static_cast<size_t>(o)] == o, "outer ring that is a hole", o);
        nOuter += o == static_cast<int>(p) ? 1 : 0;
    }
    Check(nOuter == nPolygons, "polygon count", nPolygons);
}

void ReadEverything(SHPHandle hSHP, int64_t nShxSize) {
    int nRecords = -1, nType = -1;
    double adfMin[4], adfMax[4];
    SHPGetInfo(hSHP, &nRecords, &nType, adfMin, adfMax);
    Check(nRecords >= 0 && nRecords <= 256000000, "record count out of range", nRecords);
    Check(nType >= 0 && nType <= 255, "shape type out of range", nType);
    // Room for the entries the file holds, never for what its header claims.
    const int64_t nEntriesInFile = nShxSize > 100 ? (nShxSize - 100) / 8 : 0;
    Check(hSHP->nMaxRecords <= (nEntriesInFile > 1 ? nEntriesInFile : 1), "index arrays larger than the file",
          hSHP->nMaxRecords);
    const int nHeld = hSHP->nMaxRecords < nRecords ? hSHP->nMaxRecords : nRecords;
    for (int i = 0; i < nRecords; i++) {
        if (i == nHeld + kRecordsPastTheEntries && nRecords - i > kRecordsPastTheEntries)
            i = nRecords - kRecordsPastTheEntries;
        SHPObject *psObject = SHPReadObject(hSHP, i);
        if (psObject == nullptr)
            continue;
        Check(psObject->nShapeId == i, "shape id", i);
        SHPComputeExtents(psObject);
        SHPRewindObject(hSHP, psObject);
        CheckRingGrouping(psObject);
        SHPDestroyObject(psObject);
    }
    Check(SHPReadObject(hSHP, -1) == nullptr && SHPReadObject(hSHP, nRecords) == nullptr,
          "index out of range read");
}

// The same record read from two handles on the same bytes: both null, or
// the same object to the bit.
void CheckSameObject(const SHPObject *a, const SHPObject *b, int iShape) {
    Check((a == nullptr) == (b == nullptr), "record readable through one handle only", iShape);
    if (a == nullptr)
        return;
    Check(a->nSHPType == b->nSHPType && a->nShapeId == b->nShapeId && a->nParts == b->nParts &&
              a->nVertices == b->nVertices,
          "record counts differ between handles", iShape);
    for (int i = 0; i < a->nParts; i++)
        Check(a->panPartStart[i] == b->panPartStart[i] && a->panPartType[i] == b->panPartType[i],
              "parts differ between handles", iShape);
    const double *apadfA[4] = {a->padfX, a->padfY, a->padfZ, a->padfM};
    const double *apadfB[4] = {b->padfX, b->padfY, b->padfZ, b->padfM};
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < a->nVertices; k++)
            Check(SameBits(apadfA[j][k], apadfB[j][k]), "vertices differ between handles", iShape);
    const double adfA[8] = {a->dfXMin, a->dfYMin, a->dfZMin, a->dfMMin, a->dfXMax, a->dfYMax, a->dfZMax, a->dfMMax};
    const double adfB[8] = {b->dfXMin, b->dfYMin, b->dfZMin, b->dfMMin, b->dfXMax, b->dfYMax, b->dfZMax, b->dfMMax};
    for (int j = 0; j < 8; j++)
        Check(SameBits(adfA[j], adfB[j]), "extents differ between handles", iShape);
}

// The pair read from memory answers as the files do: the open, its reason,
// the header and every record tried.
void CompareWithMemory(SHPHandle hFile, int nFileError, const std::string &sBase, const uint8_t *pShx,
                       size_t nShxSize, const uint8_t *pShp, size_t nShpSize) {
    SHPIOClearLastError();
    SHPHandle hMem = SHPOpenMemory(sBase.c_str(), pShp, nShpSize, pShx, nShxSize);
    Check((hMem == nullptr) == (hFile == nullptr), "opens from one source only");
    if (hMem == nullptr) {
        Check(SHPIOGetLastError() == nFileError, "open fails for another reason", SHPIOGetLastError());
        return;
    }
    int nFile = 0, nMem = 0, nTypeFile = 0, nTypeMem = 0;
    double adfMinFile[4], adfMaxFile[4], adfMinMem[4], adfMaxMem[4];
    SHPGetInfo(hFile, &nFile, &nTypeFile, adfMinFile, adfMaxFile);
    SHPGetInfo(hMem, &nMem, &nTypeMem, adfMinMem, adfMaxMem);
    Check(nFile == nMem && nTypeFile == nTypeMem && hFile->nMaxRecords == hMem->nMaxRecords,
          "headers differ between sources", nMem);
    for (int j = 0; j < 4; j++)
        Check(SameBits(adfMinFile[j], adfMinMem[j]) && SameBits(adfMaxFile[j], adfMaxMem[j]),
              "bounds differ between sources", j);
    const int nHeld = hFile->nMaxRecords < nFile ? hFile->nMaxRecords : nFile;
    for (int i = 0; i < nFile; i++) {
        if (i == nHeld + kRecordsPastTheEntries && nFile - i > kRecordsPastTheEntries)
            i = nFile - kRecordsPastTheEntries;
        SHPObject *psFile = SHPReadObject(hFile, i);
        SHPObject *psMem = SHPReadObject(hMem, i);
        CheckSameObject(psFile, psMem, i);
        SHPDestroyObject(psFile);
        SHPDestroyObject(psMem);
    }
    SHPClose(hMem);
}

// What the writes may add to the files.
struct Allowance {
    int64_t nShpBytes = 0;
    int64_t nShxBytes = 0;
};

// Write record i back in place and as a new record; each must read back as
// written.  Returns the indices written.
std::vector<int> WriteBack(SHPHandle hSHP, int i, Allowance &allowed) {
    std::vector<int> aiWritten;
    SHPObject *psObject = SHPReadObject(hSHP, i);
    if (psObject == nullptr)
        return aiWritten;
    for (int nShapeId : {i, -1}) {
        // Even a write that fails may have put bytes on the disk.
        allowed.nShpBytes += WrittenRecordBytes(psObject) + 1;
        if (nShapeId == -1)
            allowed.nShxBytes += 8;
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
    const int64_t nShpBefore = SizeOfFile(sBase + ".shp");
    const int64_t nShxBefore = SizeOfFile(sBase + ".shx");
    SHPHandle hSHP = SHPOpen(sBase.c_str(), "rb+");
    if (hSHP == nullptr)
        return;
    // An update handle holds every entry its index claims, and the file
    // holds them too: the close writes them all back.
    Check(hSHP->nMaxRecords >= hSHP->nRecords, "update handle lacks index entries", hSHP->nRecords);
    Check(100 + 8 * static_cast<int64_t>(hSHP->nRecords) <= nShxBefore, "short index opened for update",
          hSHP->nRecords);
    int nRecords = 0;
    SHPGetInfo(hSHP, &nRecords, nullptr, nullptr, nullptr);
    Allowance allowed;
    std::vector<int> aiWritten;
    for (int i = 0; i < nRecords && i < kRecordsWrittenBack; i++)
        for (int iWritten : WriteBack(hSHP, i, allowed))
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
    CheckGrowth(sBase + ".shp", nShpBefore, allowed.nShpBytes, ".shp grew by more than the records written");
    CheckGrowth(sBase + ".shx", nShxBefore, allowed.nShxBytes, ".shx grew by more than the entries written");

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

    const std::string sBase = ScratchPath("geometry");
    WriteWholeFile(sBase + ".shx", pData, nShxSize);
    WriteWholeFile(sBase + ".shp", pData + nShxSize, nSize - nShxSize);

    SHPIOClearLastError();
    SHPHandle hSHP = SHPOpen(sBase.c_str(), "rb");
    CompareWithMemory(hSHP, SHPIOGetLastError(), sBase, pData, nShxSize, pData + nShxSize, nSize - nShxSize);
    if (hSHP != nullptr) {
        ReadEverything(hSHP, nShxSize);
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
