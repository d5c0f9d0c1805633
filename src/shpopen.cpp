// Shape files: the .shp/.shx pair, its headers and index, shape records and
// shapes in memory.
//
// Byte order: the file code, file lengths, record headers and index entries
// are big-endian; everything else is little-endian.  Big-endian fields are
// assembled byte by byte; little-endian ones are copied and reversed on a
// big-endian host.
//
// Nothing read from a file is trusted: index entries, counts and lengths are
// checked against the bytes that are really there before anything is
// allocated or read.

#include "shpio.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "common.h"
#include "filespace.h"
#include "reason.h"
#include "shprecord.h"
#include "stream.h"

using namespace shpio;

namespace {

constexpr int kHeaderSize = 100;
constexpr int64_t kMaxRecordCount = 256000000;
constexpr int64_t kMaxFileSize = INT_MAX; // offsets are 32-bit signed bytes
constexpr size_t kStreamBufferSize = 64 * 1024;
constexpr int kIndexChunkEntries = 8192;
// Disk space reserved ahead of the writes, at the least.
constexpr int64_t kMinShpAhead = 256 * 1024;
constexpr int64_t kMinShxAhead = 64 * 1024;

// ---------------------------------------------------------------------------
// Field access

void PutLE32(unsigned char *p, int32_t v, bool bSwap) {
    if (bSwap)
        SwapBytes(4, &v);
    std::memcpy(p, &v, 4);
}

void PutLEDouble(unsigned char *p, double v, bool bSwap) {
    if (bSwap)
        SwapBytes(8, &v);
    std::memcpy(p, &v, 8);
}

void PutLEDoubles(unsigned char *p, const double *padfSrc, int n, bool bSwap) {
    if (n <= 0)
        return;
    std::memcpy(p, padfSrc, static_cast<size_t>(n) * 8);
    if (bSwap)
        for (int i = 0; i < n; i++)
            SwapBytes(8, p + 8 * static_cast<size_t>(i));
}

// ---------------------------------------------------------------------------
// Shape type families

// An object built in memory keeps the caller's M values.
bool ObjectKeepsM(int t) { return RecordWritesM(t) || t == SHPT_MULTIPATCH; }

// Length in bytes, record header included, of the record the writer makes
// for an object of this type and these counts.
int64_t RecordLength(int nSHPType, int64_t nVertices, int64_t nParts) {
    const Family eFamily = FamilyOf(nSHPType);
    const int64_t nSection = 16 + 8 * nVertices; // a Z or M section
    int64_t nLen = 0;
    switch (eFamily) {
    case Family::kNull:
        return 12;
    case Family::kPoint:
        return 28 + (RecordHasZ(nSHPType) ? 8 : 0) + (RecordWritesM(nSHPType) ? 8 : 0);
    case Family::kMultiPoint:
        nLen = 48 + 16 * nVertices;
        break;
    case Family::kMultiPart:
        nLen = 52 + 4 * nParts + (nSHPType == SHPT_MULTIPATCH ? 4 * nParts : 0) + 16 * nVertices;
        break;
    case Family::kUnknown:
        return -1;
    }
    if (RecordHasZ(nSHPType))
        nLen += nSection;
    if (RecordWritesM(nSHPType))
        nLen += nSection;
    return nLen;
}

// ---------------------------------------------------------------------------
// Objects

SHPObject *NewObject(int nSHPType, int nShapeId) {
    auto *psObject = static_cast<SHPObject *>(MemAlloc(sizeof(SHPObject)));
    if (psObject == nullptr)
        return nullptr;
    *psObject = SHPObject{};
    psObject->nSHPType = nSHPType;
    psObject->nShapeId = nShapeId;
    return psObject;
}

// Give the object four arrays of n doubles each (contents not set).
bool AllocVertexArrays(SHPObject *psObject, int n) {
    if (n <= 0)
        return true;
    const size_t nBytes = ArrayBytes(n, sizeof(double));
    if (nBytes == 0)
        return false;
    double **apadf[4] = {&psObject->padfX, &psObject->padfY, &psObject->padfZ, &psObject->padfM};
    for (double **ppadf : apadf) {
        *ppadf = static_cast<double *>(MemAlloc(nBytes));
        if (*ppadf == nullptr)
            return false;
    }
    psObject->nVertices = n;
    return true;
}

// Give the object two arrays of n ints each (contents not set).
bool AllocPartArrays(SHPObject *psObject, int n) {
    if (n <= 0)
        return true;
    const size_t nBytes = ArrayBytes(n, sizeof(int));
    if (nBytes == 0)
        return false;
    psObject->panPartStart = static_cast<int *>(MemAlloc(nBytes));
    if (psObject->panPartStart == nullptr)
        return false;
    psObject->panPartType = static_cast<int *>(MemAlloc(nBytes));
    if (psObject->panPartType == nullptr)
        return false;
    psObject->nParts = n;
    return true;
}

void ZeroDoubles(double *padf, int n) {
    if (n > 0)
        std::memset(padf, 0, static_cast<size_t>(n) * sizeof(double));
}

// ---------------------------------------------------------------------------
// Positioning of the .shp stream; seeks that change nothing are skipped.

bool PositionFor(SHPFile *psSHP, int64_t nOffset, Transfer eTransfer) {
    if (psSHP->nStreamPos == nOffset && psSHP->nLastIO == eTransfer)
        return true;
    // Moving on from a write flushes the stream.
    const bool bFlushes = psSHP->nLastIO == kWrite;
    if (!PositionStream(psSHP->fpSHP, psSHP->nStreamPos, psSHP->nLastIO, nOffset, eTransfer)) {
        shpio::NoteStreamFailure(psSHP->sShpSpace);
        return false;
    }
    if (bFlushes)
        shpio::NoteFlushed(psSHP->sShpSpace);
    return true;
}

void ForgetPosition(SHPFile *psSHP) { ForgetStreamPosition(psSHP->fpSHP, psSHP->nStreamPos, psSHP->nLastIO); }

// An index entry that lies inside the records area of the .shp file.
bool EntryInsideRecords(const SHPFile *psSHP, int iRecord) {
    const int64_t nOffset = psSHP->panRecOffset[iRecord];
    const int64_t nSize = psSHP->panRecSize[iRecord];
    return nOffset >= kHeaderSize && nSize >= 0 && nOffset + nSize + 8 <= psSHP->nDataEnd;
}

} // namespace

const char *shpio::ShpName(const SHPFile *psSHP) {
    return psSHP->pszShpName ? psSHP->pszShpName : "the .shp file";
}
const char *shpio::ShxName(const SHPFile *psSHP) {
    return psSHP->pszShxName ? psSHP->pszShxName : "the .shx file";
}

bool shpio::RecordSpan(const SHPFile *psSHP, int iShape, int64_t &nOffset, int64_t &nRecLen) {
    if (psSHP == nullptr || iShape < 0 || iShape >= psSHP->nRecords || iShape >= psSHP->nMaxRecords)
        return false;
    nRecLen = static_cast<int64_t>(psSHP->panRecSize[iShape]) + 8;
    nOffset = psSHP->panRecOffset[iShape];
    return EntryInsideRecords(psSHP, iShape) && nRecLen >= 12 && nRecLen <= INT_MAX;
}

namespace {

// ---------------------------------------------------------------------------
// Opening and closing


// Close one stream of the handle; with bReport, a failed close sets the
// reason (what the stream still buffered may not have reached the file).
bool CloseStream(FILE *fp, const char *pszName, bool bReport) {
    if (fp == nullptr || std::fclose(fp) == 0)
        return true;
    if (bReport)
        FailErrno(0, errno, "%s: cannot close it", pszName);
    return false;
}

// Close both streams and free the handle.  False when a stream did not
// close cleanly; bReport sets the reason then.
bool ReleaseHandle(SHPFile *psSHP, bool bReport = false) {
    bool bClosed = CloseStream(psSHP->fpSHX, ShxName(psSHP), bReport);
    bClosed = CloseStream(psSHP->fpSHP, ShpName(psSHP), bReport && bClosed) && bClosed;
    MemFree(psSHP->pabyStreamBuf);
    MemFree(psSHP->panRecOffset);
    MemFree(psSHP->panRecSize);
    MemFree(psSHP->pabyRec);
    MemFree(psSHP->pszShpName);
    MemFree(psSHP->pszShxName);
    MemFree(psSHP);
    return bClosed;
}

// The X and Y bounds are all zero, as in a file that holds no shape with
// vertices (minus zero counts as zero).
bool BoundsLookUnset(const SHPFile *psSHP) {
    return psSHP->adfBoundsMin[0] == 0.0 && psSHP->adfBoundsMax[0] == 0.0 && psSHP->adfBoundsMin[1] == 0.0 &&
           psSHP->adfBoundsMax[1] == 0.0;
}

bool IndexHeaderIsSound(const unsigned char *pabyHeader) {
    return pabyHeader[0] == 0 && pabyHeader[1] == 0 && pabyHeader[2] == 0x27 &&
           (pabyHeader[3] == 0x0A || pabyHeader[3] == 0x0D);
}

// Number of 8-byte entries an index file of nShxSize bytes holds.
int64_t IndexEntriesIn(int64_t nShxSize) { return nShxSize > kHeaderSize ? (nShxSize - kHeaderSize) / 8 : 0; }

// Read the nMaxRecords entries the arrays have room for; an entry that a
// short read leaves out stays zero.
bool LoadIndex(SHPFile *psSHP) {
    const int64_t nPresent = psSHP->nMaxRecords;
    if (nPresent == 0)
        return true;
    const int nChunk = nPresent < kIndexChunkEntries ? static_cast<int>(nPresent) : kIndexChunkEntries;
    auto *pabyChunk = static_cast<unsigned char *>(MemAlloc(static_cast<size_t>(nChunk) * 8));
    if (pabyChunk == nullptr)
        return false;
    int64_t iEntry = 0;
    while (iEntry < nPresent) {
        const int64_t nWant = nPresent - iEntry < nChunk ? nPresent - iEntry : nChunk;
        const size_t nGot = std::fread(pabyChunk, 8, static_cast<size_t>(nWant), psSHP->fpSHX);
        for (size_t k = 0; k < nGot; k++, iEntry++) {
            const int64_t nOffset = 2 * static_cast<int64_t>(GetBE32(pabyChunk + 8 * k));
            const int64_t nSize = 2 * static_cast<int64_t>(GetBE32(pabyChunk + 8 * k + 4));
            // An entry that byte offsets of 32 bits cannot hold points at no
            // record this library can read: keep it as the empty entry.
            if (nOffset <= INT_MAX && nSize <= INT_MAX) {
                psSHP->panRecOffset[iEntry] = static_cast<int>(nOffset);
                psSHP->panRecSize[iEntry] = static_cast<int>(nSize);
            }
        }
        if (static_cast<int64_t>(nGot) < nWant)
            break;
    }
    MemFree(pabyChunk);
    return true;
}

// Build the 100-byte header shared by both files, with the main file's
// length in words.
void BuildHeader(unsigned char *pabyHeader, uint32_t nLengthWords, int nShapeType, const double *padfMin,
                 const double *padfMax) {
    const bool bSwap = HostIsBigEndian();
    std::memset(pabyHeader, 0, kHeaderSize);
    pabyHeader[2] = 0x27;
    pabyHeader[3] = 0x0A;
    PutBE32(pabyHeader + 24, nLengthWords);
    PutLE32(pabyHeader + 28, 1000, bSwap);
    PutLE32(pabyHeader + 32, nShapeType, bSwap);
    const double adfOrder[8] = {padfMin[0], padfMin[1], padfMax[0], padfMax[1],
                                padfMin[2], padfMax[2], padfMin[3], padfMax[3]};
    for (int i = 0; i < 8; i++)
        PutLEDouble(pabyHeader + 36 + 8 * i, adfOrder[i], bSwap);
}

// Write the .shx header and then every entry of the index.  Sets the
// reason when any of it did not reach the stream.
bool WriteIndexFile(SHPFile *psSHP, unsigned char *pabyHeader) {
    PutBE32(pabyHeader + 24, static_cast<uint32_t>(50 + 4 * static_cast<int64_t>(psSHP->nRecords)));
    if (SeekTo(psSHP->fpSHX, 0) != 0 || std::fwrite(pabyHeader, kHeaderSize, 1, psSHP->fpSHX) != 1)
        return FailErrno(0, errno, "%s: cannot rewrite its header", ShxName(psSHP));
    unsigned char abyChunk[8 * 512];
    int iRecord = 0;
    while (iRecord < psSHP->nRecords) {
        int k = 0;
        for (; k < 512 && iRecord < psSHP->nRecords; k++, iRecord++) {
            PutBE32(abyChunk + 8 * k, static_cast<uint32_t>(psSHP->panRecOffset[iRecord] / 2));
            PutBE32(abyChunk + 8 * k + 4, static_cast<uint32_t>(psSHP->panRecSize[iRecord] / 2));
        }
        if (std::fwrite(abyChunk, 8, static_cast<size_t>(k), psSHP->fpSHX) != static_cast<size_t>(k))
            return FailErrno(0, errno, "%s: cannot write the index", ShxName(psSHP));
    }
    return true;
}

// Rewrite both headers and the whole index from the handle.  False, the
// reason set, when any of it did not reach the stream (SHPCloseChecked
// reports it).
bool SHPWriteHeaders(SHPFile *psSHP) {
    unsigned char abyHeader[kHeaderSize];
    BuildHeader(abyHeader, static_cast<uint32_t>(psSHP->nFileSize / 2), psSHP->nShapeType, psSHP->adfBoundsMin,
                psSHP->adfBoundsMax);
    const bool bShpHeader = SeekTo(psSHP->fpSHP, 0) == 0 && std::fwrite(abyHeader, kHeaderSize, 1, psSHP->fpSHP) == 1;
    const int nShpErrno = errno;
    ForgetPosition(psSHP);
    const bool bIndex = WriteIndexFile(psSHP, abyHeader);
    if (!bShpHeader)
        FailErrno(0, nShpErrno, "%s: cannot rewrite its header", ShpName(psSHP));
    return bShpHeader && bIndex;
}

// ---------------------------------------------------------------------------
// The steps of SHPOpen and SHPCreate.  Each sets the reason when it fails.

// A larger buffer than stdio's default makes a sequential scan of small
// records cost one read call per 64 KiB.
bool UseStreamBuffer(SHPFile *psSHP) {
    psSHP->pabyStreamBuf = static_cast<unsigned char *>(MemAlloc(kStreamBufferSize));
    if (psSHP->pabyStreamBuf == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", ShpName(psSHP));
    std::setvbuf(psSHP->fpSHP, reinterpret_cast<char *>(psSHP->pabyStreamBuf), _IOFBF, kStreamBufferSize);
    return true;
}

// Open both files (the lower-case names first), lock them for an update
// handle, and give the .shp its stream buffer.
bool OpenPair(SHPFile *psSHP, const char *pszLayer, bool bUpdate) {
    char *pszBase = LayerBaseName(pszLayer);
    if (pszBase == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
    const char *pszMode = bUpdate ? "r+b" : "rb";
    psSHP->fpSHP = OpenLayerFile(pszBase, ".shp", ".SHP", pszMode, &psSHP->pszShpName);
    if (psSHP->fpSHP != nullptr)
        psSHP->fpSHX = OpenLayerFile(pszBase, ".shx", ".SHX", pszMode, &psSHP->pszShxName);
    MemFree(pszBase);
    if (psSHP->fpSHP == nullptr || psSHP->fpSHX == nullptr)
        return false;
    // One update handle per pair: a second one, here or in another
    // process, would write back an index that lacks the first one's
    // records.  Readers take no lock.
    if (bUpdate && !LockForUpdate(psSHP->fpSHP))
        return Fail(SHPIO_ERR_LOCKED, "%s: locked by another writer", ShpName(psSHP));
    if (bUpdate && !LockForUpdate(psSHP->fpSHX))
        return Fail(SHPIO_ERR_LOCKED, "%s: locked by another writer", ShxName(psSHP));
    return UseStreamBuffer(psSHP);
}

// Read the 100-byte header of a file that was just opened.
bool ReadFileHeader(FILE *fp, const char *pszName, unsigned char *pabyHeader) {
    if (std::fread(pabyHeader, kHeaderSize, 1, fp) == 1)
        return true;
    if (std::ferror(fp))
        return FailErrno(0, errno, "%s: cannot read its header", pszName);
    const int64_t nSize = FileSize(fp);
    return Fail(SHPIO_ERR_DAMAGED, "%s: too short for a shapefile header (%lld bytes)", pszName,
                static_cast<long long>(nSize < 0 ? 0 : nSize));
}

// Take the file size from the .shp header, and the record count, type and
// bounds from the .shx header, after testing the latter.
bool ReadHeaders(SHPFile *psSHP, bool bUpdate) {
    unsigned char abyHeader[kHeaderSize];
    if (!ReadFileHeader(psSHP->fpSHP, ShpName(psSHP), abyHeader))
        return false;
    psSHP->nStreamPos = kHeaderSize;
    psSHP->nLastIO = kRead;
    const int64_t nHeaderFileSize = 2 * static_cast<int64_t>(GetBE32(abyHeader + 24));
    const int64_t nRealFileSize = FileSize(psSHP->fpSHP);
    // Offsets are 32-bit signed bytes: the records past 2^31 - 1 bytes of a
    // larger file have no entry this handle can hold, and rewriting the index
    // at close would lose them.  Such a file opens read-only only.
    if (bUpdate && (nRealFileSize < 0 || nRealFileSize > kMaxFileSize))
        return Fail(SHPIO_ERR_NO_SPACE,
                    "%s: %lld bytes, past the 2 GiB that an update handle can address; open it read-only",
                    ShpName(psSHP), static_cast<long long>(nRealFileSize));

    if (!ReadFileHeader(psSHP->fpSHX, ShxName(psSHP), abyHeader))
        return false;
    if (!IndexHeaderIsSound(abyHeader))
        return Fail(SHPIO_ERR_DAMAGED, "%s: not a shapefile index (file code %lu, expected 9994)", ShxName(psSHP),
                    static_cast<unsigned long>(GetBE32(abyHeader)));
    const uint32_t nLengthWords = GetBE32(abyHeader + 24);
    const int64_t nRecords = (2 * static_cast<int64_t>(nLengthWords) - kHeaderSize) / 8;
    if (nRecords < 0 || nRecords > kMaxRecordCount)
        return Fail(SHPIO_ERR_DAMAGED, "%s: its header gives an impossible record count (length field %lu words)",
                    ShxName(psSHP), static_cast<unsigned long>(nLengthWords));
    psSHP->nRecords = static_cast<int>(nRecords);
    psSHP->nShapeType = abyHeader[32];

    const bool bSwap = HostIsBigEndian();
    const int aiMin[4] = {36, 44, 68, 84};
    const int aiMax[4] = {52, 60, 76, 92};
    for (int j = 0; j < 4; j++) {
        psSHP->adfBoundsMin[j] = GetLEDouble(abyHeader + aiMin[j], bSwap);
        psSHP->adfBoundsMax[j] = GetLEDouble(abyHeader + aiMax[j], bSwap);
    }
    // A file without records holds no bounds, whatever its header says; one
    // whose X and Y bounds are all zero may hold only shapes without
    // vertices, or shapes at the origin: the first write looks (see
    // LearnWhetherBoundsAreHeld).
    psSHP->bHasBounds = nRecords == 0 ? 0 : BoundsLookUnset(psSHP) ? -1 : 1;

    // The length field is only a claim.  A read-only handle reports it; an
    // update handle appends at the real end of the file whatever it says,
    // so that no append overwrites a record or lands past the data.
    const int64_t nFileSize = bUpdate ? nRealFileSize : nHeaderFileSize;
    psSHP->nFileSize = static_cast<int>(nFileSize < kMaxFileSize ? nFileSize : kMaxFileSize);
    psSHP->nDataEnd = nRealFileSize;
    psSHP->nShxSizeAtOpen = FileSize(psSHP->fpSHX);
    return true;
}

// The index arrays have room for the entries the .shx really holds, so a
// header that claims millions of records in a small file costs nothing:
// the records it has no entry for read as null.  An update handle writes
// the whole index back at close, so a short index is refused for update.
bool LoadIndexArrays(SHPFile *psSHP, bool bUpdate) {
    const int64_t nHeld = IndexEntriesIn(psSHP->nShxSizeAtOpen);
    if (bUpdate && nHeld < psSHP->nRecords)
        return Fail(SHPIO_ERR_DAMAGED, "%s: holds %lld index entries, its header claims %d; recover the layer first",
                    ShxName(psSHP), static_cast<long long>(nHeld), psSHP->nRecords);
    psSHP->nMaxRecords = static_cast<int>(nHeld < psSHP->nRecords ? nHeld : psSHP->nRecords);
    const size_t nEntries = psSHP->nMaxRecords > 0 ? static_cast<size_t>(psSHP->nMaxRecords) : 1;
    psSHP->panRecOffset = static_cast<int *>(MemCalloc(nEntries, sizeof(int)));
    psSHP->panRecSize = static_cast<int *>(MemCalloc(nEntries, sizeof(int)));
    if (psSHP->panRecOffset == nullptr || psSHP->panRecSize == nullptr || !LoadIndex(psSHP))
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for %d index entries", ShxName(psSHP),
                    psSHP->nMaxRecords);
    return true;
}

// Empty a file SHPCreate holds locked and write its header.
bool WriteNewHeader(FILE *fp, const char *pszBase, const char *pszExt, const unsigned char *pabyHeader) {
    if (EmptyFile(fp) && std::fwrite(pabyHeader, kHeaderSize, 1, fp) == 1 && std::fflush(fp) == 0)
        return true;
    return FailErrno(0, errno, "%s%s: cannot write its header", pszBase, pszExt);
}

// Close a file SHPCreate made; the reason is set for a failed close only
// when nothing failed before it.
bool CloseNewFile(FILE *fp, const char *pszLayer, const char *pszExt, bool bReport) {
    if (fp == nullptr || std::fclose(fp) == 0)
        return true;
    if (bReport)
        FailErrno(0, errno, "%s%s: cannot close it", pszLayer, pszExt);
    return false;
}

// ---------------------------------------------------------------------------
// Record encoding

unsigned char *EncodeVertices(unsigned char *p, const SHPObject *psObject, bool bSwap) {
    const int n = psObject->nVertices;
    for (int k = 0; k < n; k++) {
        PutLEDouble(p, psObject->padfX[k], bSwap);
        PutLEDouble(p + 8, psObject->padfY[k], bSwap);
        p += 16;
    }
    if (RecordHasZ(psObject->nSHPType)) {
        PutLEDouble(p, psObject->dfZMin, bSwap);
        PutLEDouble(p + 8, psObject->dfZMax, bSwap);
        PutLEDoubles(p + 16, psObject->padfZ, n, bSwap);
        p += 16 + 8 * static_cast<size_t>(n);
    }
    if (RecordWritesM(psObject->nSHPType)) {
        PutLEDouble(p, psObject->dfMMin, bSwap);
        PutLEDouble(p + 8, psObject->dfMMax, bSwap);
        PutLEDoubles(p + 16, psObject->padfM, n, bSwap);
        p += 16 + 8 * static_cast<size_t>(n);
    }
    return p;
}

void EncodeBox(unsigned char *pabyRec, const SHPObject *psObject, bool bSwap) {
    PutLEDouble(pabyRec + 12, psObject->dfXMin, bSwap);
    PutLEDouble(pabyRec + 20, psObject->dfYMin, bSwap);
    PutLEDouble(pabyRec + 28, psObject->dfXMax, bSwap);
    PutLEDouble(pabyRec + 36, psObject->dfYMax, bSwap);
}

// Fill the record contents (from offset 8) for the object's type.
void EncodeContents(unsigned char *pabyRec, const SHPObject *psObject, bool bSwap) {
    const int nSHPType = psObject->nSHPType;
    PutLE32(pabyRec + 8, nSHPType, bSwap);
    switch (FamilyOf(nSHPType)) {
    case Family::kMultiPart: {
        const int nParts = psObject->nParts;
        EncodeBox(pabyRec, psObject, bSwap);
        PutLE32(pabyRec + 44, nParts, bSwap);
        PutLE32(pabyRec + 48, psObject->nVertices, bSwap);
        unsigned char *p = pabyRec + 52;
        for (int i = 0; i < nParts; i++, p += 4)
            PutLE32(p, psObject->panPartStart[i], bSwap);
        if (nSHPType == SHPT_MULTIPATCH)
            for (int i = 0; i < nParts; i++, p += 4)
                PutLE32(p, psObject->panPartType[i], bSwap);
        EncodeVertices(p, psObject, bSwap);
        break;
    }
    case Family::kMultiPoint:
        EncodeBox(pabyRec, psObject, bSwap);
        PutLE32(pabyRec + 44, psObject->nVertices, bSwap);
        EncodeVertices(pabyRec + 48, psObject, bSwap);
        break;
    case Family::kPoint: {
        PutLEDouble(pabyRec + 12, psObject->padfX[0], bSwap);
        PutLEDouble(pabyRec + 20, psObject->padfY[0], bSwap);
        unsigned char *p = pabyRec + 28;
        if (RecordHasZ(nSHPType)) {
            PutLEDouble(p, psObject->padfZ[0], bSwap);
            p += 8;
        }
        if (RecordWritesM(nSHPType))
            PutLEDouble(p, psObject->padfM[0], bSwap);
        break;
    }
    case Family::kNull:
    case Family::kUnknown:
        break;
    }
}

// Why the object cannot be written into this file, or null when it holds
// what the writer will read from it.
const char *WhyNotWritable(const SHPFile *psSHP, const SHPObject *psObject) {
    const int nSHPType = psObject->nSHPType;
    const Family eFamily = FamilyOf(nSHPType);
    if (eFamily == Family::kUnknown)
        return "the shape's type code is no shape type";
    if (nSHPType != psSHP->nShapeType && nSHPType != SHPT_NULL)
        return "the shape's type is neither the file's nor the null type";
    const int nVertices = psObject->nVertices;
    if (nVertices < 0)
        return "the shape has a negative vertex count";
    if (nVertices > 0 && (psObject->padfX == nullptr || psObject->padfY == nullptr || psObject->padfZ == nullptr ||
                          psObject->padfM == nullptr))
        return "the shape lacks one of its four coordinate arrays";
    if (eFamily == Family::kPoint && nVertices < 1)
        return "the point has no vertex";
    if (eFamily == Family::kMultiPart) {
        if (psObject->nParts < 0)
            return "the shape has a negative part count";
        if (psObject->nParts > 0 && psObject->panPartStart == nullptr)
            return "the shape lacks its part starts";
        if (nSHPType == SHPT_MULTIPATCH && psObject->nParts > 0 && psObject->panPartType == nullptr)
            return "the multipatch lacks its part types";
    }
    return nullptr;
}

// A write that did not reach the file: the message of old, on standard
// error, and the reason.  Returns SHPWriteObject's failure result.
int FailedWrite(const char *pszFile, int nErrno, int iRecord) {
    std::fputs("Error in fseek() or fwrite().\n", stderr);
    FailErrno(0, nErrno != 0 ? nErrno : EIO, "%s: record %d not written", pszFile, iRecord);
    return -1;
}

// Whether the all-zero X and Y bounds of a file that has records are its
// bounds: they are when its first shape with vertices lies at the origin
// (its point, or its stored box, all zero).  When that shape lies
// elsewhere the zeros were never bounds (a header left by a writer that
// did not close), and when no record has vertices there are none: in both
// cases the next shape with vertices sets the bounds afresh.  A record
// that cannot be read keeps the zeros, so that no bounds are dropped on a
// guess.
void LearnWhetherBoundsAreHeld(SHPFile *psSHP) {
    const bool bSwap = HostIsBigEndian();
    psSHP->bHasBounds = 0;
    for (int i = 0; i < psSHP->nRecords && i < psSHP->nMaxRecords; i++) {
        unsigned char abyStart[52] = {};
        const int64_t nRecLen = static_cast<int64_t>(psSHP->panRecSize[i]) + 8;
        if (!EntryInsideRecords(psSHP, i) || nRecLen < 12) {
            psSHP->bHasBounds = 1;
            return;
        }
        const size_t nWant = static_cast<size_t>(nRecLen < 52 ? nRecLen : 52);
        if (!PositionFor(psSHP, psSHP->panRecOffset[i], kRead) || !shpio::GetBlock(abyStart, nWant, psSHP->fpSHP)) {
            ForgetPosition(psSHP);
            psSHP->bHasBounds = 1;
            return;
        }
        psSHP->nStreamPos = psSHP->panRecOffset[i] + static_cast<int64_t>(nWant);
        const Family eFamily = FamilyOf(GetLE32(abyStart + 8, bSwap));
        const bool bVertices = (eFamily == Family::kPoint && nWant >= 28) ||
                               (eFamily == Family::kMultiPoint && nWant >= 48 && GetLE32(abyStart + 44, bSwap) > 0) ||
                               (eFamily == Family::kMultiPart && nWant >= 52 && GetLE32(abyStart + 48, bSwap) > 0);
        if (!bVertices)
            continue;
        // A point's X and Y, or the box: both begin at byte 12.
        const int nCoordinates = eFamily == Family::kPoint ? 2 : 4;
        bool bAtOrigin = true;
        for (int k = 0; k < nCoordinates; k++)
            bAtOrigin = bAtOrigin && GetLEDouble(abyStart + 12 + 8 * k, bSwap) == 0.0;
        psSHP->bHasBounds = bAtOrigin ? 1 : 0;
        return;
    }
}

// Room in the index arrays for one more record.
bool ReserveIndexEntry(SHPFile *psSHP) {
    if (psSHP->nMaxRecords >= psSHP->nRecords + 1)
        return true;
    int64_t nNewMax = static_cast<int64_t>(psSHP->nMaxRecords * 1.3 + 100);
    if (nNewMax > INT_MAX)
        nNewMax = INT_MAX;
    if (nNewMax < psSHP->nRecords + 1)
        return false;
    const size_t nBytes = ArrayBytes(nNewMax, sizeof(int));
    if (nBytes == 0)
        return false;
    auto *panOffset = static_cast<int *>(GrowBuffer(psSHP->panRecOffset, nBytes));
    if (panOffset == nullptr)
        return false;
    psSHP->panRecOffset = panOffset;
    auto *panSize = static_cast<int *>(GrowBuffer(psSHP->panRecSize, nBytes));
    if (panSize == nullptr)
        return false; // panRecOffset is larger now, which is harmless
    psSHP->panRecSize = panSize;
    psSHP->nMaxRecords = static_cast<int>(nNewMax);
    return true;
}

void WidenFileBounds(SHPFile *psSHP, const SHPObject *psObject) {
    const int n = psObject->nVertices;
    if (n <= 0)
        return;
    const double *apadf[4] = {psObject->padfX, psObject->padfY, psObject->padfZ, psObject->padfM};
    double *padfMin = psSHP->adfBoundsMin;
    double *padfMax = psSHP->adfBoundsMax;
    // The first shape with vertices sets the bounds; until then a null
    // record's vertices, which the file does not keep, change nothing.
    if (psSHP->bHasBounds != 1) {
        if (psObject->nSHPType == SHPT_NULL)
            return;
        for (int j = 0; j < 4; j++)
            padfMin[j] = padfMax[j] = apadf[j][0];
        psSHP->bHasBounds = 1;
    }
    for (int j = 0; j < 4; j++) {
        const double *padf = apadf[j];
        double dfMin = padfMin[j];
        double dfMax = padfMax[j];
        for (int i = 0; i < n; i++) {
            // Written so that a NaN on either side gives the vertex value.
            dfMin = padf[i] > dfMin ? dfMin : padf[i];
            dfMax = dfMax > padf[i] ? dfMax : padf[i];
        }
        padfMin[j] = dfMin;
        padfMax[j] = dfMax;
    }
}

// Make sure the index entry of a new record will find room in the .shx
// when SHPClose writes the index, so that the close cannot lose records.
// Where the space cannot be reserved, the entry is written now, and
// nUndoSize receives the size to cut the .shx back to should the record
// itself fail (-1 when nothing was written).  False, errno set, when the
// entry cannot be stored.
bool SecureIndexEntry(SHPFile *psSHP, int iRecord, int64_t nOffset, int64_t nContent, int64_t &nUndoSize) {
    const int64_t nFrom = kHeaderSize + 8 * static_cast<int64_t>(iRecord);
    const int64_t nTo = nFrom + 8;
    nUndoSize = -1;
    if (nTo <= psSHP->nShxSizeAtOpen || shpio::IsSecured(psSHP->sShxSpace, nFrom, nTo) ||
        shpio::SecureAhead(psSHP->fpSHX, psSHP->sShxSpace, nFrom, nTo,
                           shpio::ReserveAheadBytes(psSHP->sShxSpace, kMinShxAhead)))
        return true;
    unsigned char abyEntry[8];
    PutBE32(abyEntry, static_cast<uint32_t>(nOffset / 2));
    PutBE32(abyEntry + 4, static_cast<uint32_t>(nContent / 2));
    const int64_t nSizeBefore = FileSize(psSHP->fpSHX);
    if (SeekTo(psSHP->fpSHX, nFrom) != 0 || std::fwrite(abyEntry, 8, 1, psSHP->fpSHX) != 1 ||
        std::fflush(psSHP->fpSHX) != 0) {
        const int nErrno = errno;
        clearerr(psSHP->fpSHX);
        shpio::CutPartialWrite(psSHP->fpSHX, nSizeBefore);
        errno = nErrno;
        return false;
    }
    shpio::NoteSecured(psSHP->sShxSpace, nFrom, nTo);
    nUndoSize = nSizeBefore;
    return true;
}

// Take back an index entry written ahead for an append that failed, so
// that the .shx holds no entry for a record that does not exist.
void UndoIndexEntry(SHPFile *psSHP, int iRecord, int64_t nUndoSize) {
    if (nUndoSize < 0)
        return;
    shpio::CutPartialWrite(psSHP->fpSHX, nUndoSize);
    const int64_t nFrom = kHeaderSize + 8 * static_cast<int64_t>(iRecord);
    if (psSHP->sShxSpace.nTo > nFrom)
        psSHP->sShxSpace.nTo = nFrom > psSHP->sShxSpace.nFrom ? nFrom : psSHP->sShxSpace.nFrom;
}

// Write a record at nOffset.  Its bytes stay in the stream buffer when
// their disk space is sure (bytes the file holds, or reserved); otherwise
// they are written and flushed at once, so that a full disk fails the call
// whose record cannot be stored, and a partial record is cut off again.
// False, errno set, on failure.
bool WriteShapeRecord(SHPFile *psSHP, int64_t nOffset, const unsigned char *pabyRec, int64_t nRecLen) {
    const int64_t nEnd = nOffset + nRecLen;
    const bool bSecured =
        nEnd <= psSHP->nDataEnd || shpio::IsSecured(psSHP->sShpSpace, nOffset, nEnd) ||
        shpio::SecureAhead(psSHP->fpSHP, psSHP->sShpSpace, nOffset, nEnd,
                           shpio::ReserveAheadBytes(psSHP->sShpSpace, kMinShpAhead));
    // What the buffer holds already has its space: out with it first, so
    // that a failure below is this record's alone.
    if (!bSecured) {
        if (std::fflush(psSHP->fpSHP) != 0) {
            shpio::NoteStreamFailure(psSHP->sShpSpace);
            return false;
        }
        shpio::NoteFlushed(psSHP->sShpSpace);
    }
    if (PositionFor(psSHP, nOffset, kWrite) &&
        shpio::PutBlock(pabyRec, static_cast<size_t>(nRecLen), psSHP->fpSHP) &&
        (bSecured || std::fflush(psSHP->fpSHP) == 0)) {
        if (bSecured)
            shpio::NoteBuffered(psSHP->sShpSpace);
        else
            shpio::NoteSecured(psSHP->sShpSpace, nOffset, nEnd);
        return true;
    }
    const int nErrno = errno;
    shpio::NoteStreamFailure(psSHP->sShpSpace);
    if (!bSecured) {
        ForgetPosition(psSHP);
        shpio::CutPartialWrite(psSHP->fpSHP, psSHP->nDataEnd);
    }
    errno = nErrno;
    return false;
}

} // namespace

// ===========================================================================
// Exported functions

namespace {

// The index of a read-only handle narrowed to the records [iFirst,
// iFirst + nCount): the entries before them are skipped in the .shx, those
// after them never read, and the handle counts the range's records alone.
bool NarrowIndex(SHPFile *psSHP, int iFirst, int nCount, int *pnLayerRecords) {
    if (pnLayerRecords != nullptr)
        *pnLayerRecords = psSHP->nRecords;
    const int64_t nFirst = iFirst < psSHP->nRecords ? iFirst : psSHP->nRecords;
    const int64_t nLeft = psSHP->nRecords - nFirst;
    psSHP->nRecords = static_cast<int>(nCount < nLeft ? nCount : nLeft);
    const int64_t nSkipped = 8 * nFirst;
    // Entries held past the skipped ones, as a file of that size holds them.
    psSHP->nShxSizeAtOpen =
        psSHP->nShxSizeAtOpen - nSkipped > kHeaderSize ? psSHP->nShxSizeAtOpen - nSkipped : kHeaderSize;
    if (SeekTo(psSHP->fpSHX, kHeaderSize + nSkipped) != 0)
        return FailErrno(SHPIO_ERR_IO, errno, "%s: cannot seek to the index entry of record %d", ShxName(psSHP),
                         iFirst);
    return true;
}

// Open a pair: read-only or for update, or read-only on the range of
// records [iFirst, iFirst + nCount) when iFirst >= 0 (the layer's own
// record count then goes to *pnLayerRecords, when not NULL).
SHPHandle OpenHandle(const char *pszLayer, bool bUpdate, int iFirst, int nCount, int *pnLayerRecords) {
    SetHostByteOrder();
    auto *psSHP = static_cast<SHPFile *>(MemCalloc(1, sizeof(SHPFile)));
    if (psSHP == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
        return nullptr;
    }
    psSHP->nStreamPos = -1;
    psSHP->bReadOnly = bUpdate ? 0 : 1;
    if (!OpenPair(psSHP, pszLayer, bUpdate) || !ReadHeaders(psSHP, bUpdate) ||
        (iFirst >= 0 && !NarrowIndex(psSHP, iFirst, nCount, pnLayerRecords)) || !LoadIndexArrays(psSHP, bUpdate)) {
        ReleaseHandle(psSHP);
        return nullptr;
    }
    return psSHP;
}

} // namespace

SHPHandle SHPOpen(const char *pszLayer, const char *pszAccess) {
    if (pszLayer == nullptr || pszAccess == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPOpen: %s is NULL", pszLayer == nullptr ? "the layer name" : "the access mode");
        return nullptr;
    }
    const bool bUpdate =
        std::strcmp(pszAccess, "rb+") == 0 || std::strcmp(pszAccess, "r+b") == 0 || std::strcmp(pszAccess, "r+") == 0;
    return OpenHandle(pszLayer, bUpdate, -1, 0, nullptr);
}

SHPHandle SHPOpenRange(const char *pszLayer, int iFirst, int nCount, int *pnLayerRecords) {
    if (pszLayer == nullptr || iFirst < 0 || nCount < 0) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPOpenRange: %s", pszLayer == nullptr ? "the layer name is NULL"
                                                     : iFirst < 0     ? "the first record is negative"
                                                                      : "the record count is negative");
        return nullptr;
    }
    return OpenHandle(pszLayer, false, iFirst, nCount, pnLayerRecords);
}

SHPHandle shpio::OpenShapeStreams(FILE *fpSHP, FILE *fpSHX, char *pszShpName, char *pszShxName) {
    SetHostByteOrder();
    auto *psSHP = static_cast<SHPFile *>(MemCalloc(1, sizeof(SHPFile)));
    if (psSHP == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszShpName ? pszShpName : "the .shp stream");
        std::fclose(fpSHP);
        std::fclose(fpSHX);
        MemFree(pszShpName);
        MemFree(pszShxName);
        return nullptr;
    }
    psSHP->nStreamPos = -1;
    psSHP->bReadOnly = 1;
    psSHP->fpSHP = fpSHP;
    psSHP->fpSHX = fpSHX;
    psSHP->pszShpName = pszShpName;
    psSHP->pszShxName = pszShxName;
    if (!UseStreamBuffer(psSHP) || !ReadHeaders(psSHP, false) || !LoadIndexArrays(psSHP, false)) {
        ReleaseHandle(psSHP);
        return nullptr;
    }
    return psSHP;
}

SHPHandle SHPCreate(const char *pszLayer, int nShapeType) {
    if (pszLayer == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPCreate: the layer name is NULL");
        return nullptr;
    }
    SetHostByteOrder();
    char *pszBase = LayerBaseName(pszLayer);
    if (pszBase == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory", pszLayer);
        return nullptr;
    }
    // Both files are locked before either is emptied, so that a pair that
    // another handle is updating is refused, not cut.
    FILE *fpSHP = OpenLockedForCreate(pszBase, ".shp");
    FILE *fpSHX = fpSHP ? OpenLockedForCreate(pszBase, ".shx") : nullptr;
    bool bMade = fpSHX != nullptr;
    if (bMade) {
        unsigned char abyHeader[kHeaderSize];
        const double adfZero[4] = {0.0, 0.0, 0.0, 0.0};
        BuildHeader(abyHeader, 50, nShapeType, adfZero, adfZero);
        bMade = WriteNewHeader(fpSHP, pszBase, ".shp", abyHeader) && WriteNewHeader(fpSHX, pszBase, ".shx", abyHeader);
    }
    // Both are closed whatever the first close gives.
    const bool bShpClosed = CloseNewFile(fpSHP, pszBase, ".shp", bMade);
    const bool bClosed = CloseNewFile(fpSHX, pszBase, ".shx", bMade && bShpClosed) && bShpClosed;
    MemFree(pszBase);
    if (!bMade || !bClosed)
        return nullptr;
    return SHPOpen(pszLayer, "r+b");
}

void SHPGetInfo(SHPHandle psSHP, int *pnEntities, int *pnShapeType, double *padfMinBound, double *padfMaxBound) {
    if (psSHP == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPGetInfo: the handle is NULL");
        return;
    }
    if (pnEntities != nullptr)
        *pnEntities = psSHP->nRecords;
    if (pnShapeType != nullptr)
        *pnShapeType = psSHP->nShapeType;
    for (int j = 0; j < 4; j++) {
        if (padfMinBound != nullptr)
            padfMinBound[j] = psSHP->adfBoundsMin[j];
        if (padfMaxBound != nullptr)
            padfMaxBound[j] = psSHP->adfBoundsMax[j];
    }
}

int SHPCloseChecked(SHPHandle psSHP) {
    if (psSHP == nullptr)
        return 1;
    bool bWritten = true;
    if (psSHP->bUpdated && psSHP->bReadOnly) {
        // The writes were refused; there is nothing of them to write back.
        bWritten = Fail(SHPIO_ERR_READ_ONLY, "%s: opened read-only, so the writes tried on it were refused",
                        ShpName(psSHP));
    } else if (psSHP->bUpdated && psSHP->nRecords <= psSHP->nMaxRecords) {
        bWritten = SHPWriteHeaders(psSHP);
        // Index entries written ahead for appends that then failed are cut
        // off again; the .shx keeps at least what it held when opened.
        const int64_t nIndexEnd = kHeaderSize + 8 * static_cast<int64_t>(psSHP->nRecords);
        if (!shpio::FinishWrites(psSHP->fpSHP, psSHP->sShpSpace, -1) && bWritten)
            bWritten = FailErrno(0, errno, "%s: cannot write its records", ShpName(psSHP));
        if (!shpio::FinishWrites(psSHP->fpSHX, psSHP->sShxSpace,
                                 nIndexEnd > psSHP->nShxSizeAtOpen ? nIndexEnd : psSHP->nShxSizeAtOpen) &&
            bWritten)
            bWritten = FailErrno(0, errno, "%s: cannot write the index", ShxName(psSHP));
    }
    const bool bClosed = ReleaseHandle(psSHP, bWritten);
    return bWritten && bClosed ? 1 : 0;
}

void SHPClose(SHPHandle psSHP) { SHPCloseChecked(psSHP); }

SHPObject *SHPCreateObject(int nSHPType, int nShapeId, int nParts, const int *panPartStart, const int *panPartType,
                           int nVertices, const double *padfX, const double *padfY, const double *padfZ,
                           const double *padfM) {
    if (nVertices < 0)
        nVertices = 0;
    if (nVertices > 0 && (padfX == nullptr || padfY == nullptr)) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPCreateObject: %d vertices without their X or Y array", nVertices);
        return nullptr;
    }
    const bool bHasParts = FamilyOf(nSHPType) == Family::kMultiPart;
    if (bHasParts && nParts > 0 && panPartStart == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPCreateObject: %d parts without their starts", nParts);
        return nullptr;
    }

    SHPObject *psObject = NewObject(nSHPType, nShapeId);
    bool bMade = psObject != nullptr;
    if (bMade && bHasParts) {
        bMade = AllocPartArrays(psObject, nParts > 0 ? nParts : 1);
        if (bMade) {
            psObject->panPartStart[0] = 0;
            psObject->panPartType[0] = SHPP_RING;
            for (int i = 0; i < nParts; i++) {
                psObject->panPartStart[i] = panPartStart[i];
                psObject->panPartType[i] = panPartType ? panPartType[i] : SHPP_RING;
            }
        }
    }
    if (!bMade || !AllocVertexArrays(psObject, nVertices)) {
        Fail(SHPIO_ERR_NO_MEMORY, "SHPCreateObject: out of memory for %d vertices", nVertices);
        SHPDestroyObject(psObject);
        return nullptr;
    }
    if (nVertices > 0) {
        const size_t nBytes = static_cast<size_t>(nVertices) * sizeof(double);
        std::memcpy(psObject->padfX, padfX, nBytes);
        std::memcpy(psObject->padfY, padfY, nBytes);
        if (padfZ != nullptr && RecordHasZ(nSHPType))
            std::memcpy(psObject->padfZ, padfZ, nBytes);
        else
            ZeroDoubles(psObject->padfZ, nVertices);
        if (padfM != nullptr && ObjectKeepsM(nSHPType))
            std::memcpy(psObject->padfM, padfM, nBytes);
        else
            ZeroDoubles(psObject->padfM, nVertices);
    }
    SHPComputeExtents(psObject);
    return psObject;
}

SHPObject *SHPCreateSimpleObject(int nSHPType, int nVertices, const double *padfX, const double *padfY,
                                 const double *padfZ) {
    return SHPCreateObject(nSHPType, -1, 0, nullptr, nullptr, nVertices, padfX, padfY, padfZ, nullptr);
}

void SHPComputeExtents(SHPObject *psObject) {
    if (psObject == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPComputeExtents: the shape is NULL");
        return;
    }
    if (psObject->nVertices <= 0)
        return;
    const double *apadf[4] = {psObject->padfX, psObject->padfY, psObject->padfZ, psObject->padfM};
    for (const double *padf : apadf) {
        if (padf == nullptr) {
            Fail(SHPIO_ERR_ARGUMENT, "SHPComputeExtents: the shape lacks one of its four coordinate arrays");
            return;
        }
    }
    double *apdfMin[4] = {&psObject->dfXMin, &psObject->dfYMin, &psObject->dfZMin, &psObject->dfMMin};
    double *apdfMax[4] = {&psObject->dfXMax, &psObject->dfYMax, &psObject->dfZMax, &psObject->dfMMax};
    for (int j = 0; j < 4; j++) {
        const double *padf = apadf[j];
        double dfMin = padf[0];
        double dfMax = padf[0];
        for (int i = 0; i < psObject->nVertices; i++) {
            // Written so that a NaN vertex value takes over the running
            // extent, and the next ordinary value takes over the NaN.
            dfMin = padf[i] > dfMin ? dfMin : padf[i];
            dfMax = dfMax > padf[i] ? dfMax : padf[i];
        }
        *apdfMin[j] = dfMin;
        *apdfMax[j] = dfMax;
    }
}

void SHPDestroyObject(SHPObject *psObject) {
    if (psObject == nullptr)
        return;
    MemFree(psObject->padfX);
    MemFree(psObject->padfY);
    MemFree(psObject->padfZ);
    MemFree(psObject->padfM);
    MemFree(psObject->panPartStart);
    MemFree(psObject->panPartType);
    MemFree(psObject);
}

const char *SHPTypeName(int nSHPType) {
    switch (nSHPType) {
    case SHPT_NULL:
        return "NullShape";
    case SHPT_POINT:
        return "Point";
    case SHPT_ARC:
        return "Arc";
    case SHPT_POLYGON:
        return "Polygon";
    case SHPT_MULTIPOINT:
        return "MultiPoint";
    case SHPT_POINTZ:
        return "PointZ";
    case SHPT_ARCZ:
        return "ArcZ";
    case SHPT_POLYGONZ:
        return "PolygonZ";
    case SHPT_MULTIPOINTZ:
        return "MultiPointZ";
    case SHPT_POINTM:
        return "PointM";
    case SHPT_ARCM:
        return "ArcM";
    case SHPT_POLYGONM:
        return "PolygonM";
    case SHPT_MULTIPOINTM:
        return "MultiPointM";
    case SHPT_MULTIPATCH:
        return "MultiPatch";
    default:
        return "UnknownShapeType";
    }
}

const char *SHPPartTypeName(int nPartType) {
    switch (nPartType) {
    case SHPP_TRIANGLESTRIP:
        return "TriangleStrip";
    case SHPP_TRIANGLEFAN:
        return "TriangleFan";
    case SHPP_OUTERRING:
        return "OuterRing";
    case SHPP_INNERRING:
        return "InnerRing";
    case SHPP_FIRSTRING:
        return "FirstRing";
    case SHPP_RING:
        return "Ring";
    default:
        return "UnknownPartType";
    }
}

SHPObject *SHPReadObject(SHPHandle psSHP, int iShape) {
    if (psSHP == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPReadObject: the handle is NULL");
        return nullptr;
    }
    if (iShape < 0 || iShape >= psSHP->nRecords) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: no record %d (the file has %d)", ShpName(psSHP), iShape, psSHP->nRecords);
        return nullptr;
    }
    if (iShape >= psSHP->nMaxRecords) {
        Fail(SHPIO_ERR_DAMAGED, "%s: no entry for record %d (the file holds %d of the %d its header claims)",
             ShxName(psSHP), iShape, psSHP->nMaxRecords, psSHP->nRecords);
        return nullptr;
    }
    // Check the entry against the file before growing the buffer, so that a
    // hostile index cannot make us allocate what the file does not hold.
    const int64_t nRecLen = static_cast<int64_t>(psSHP->panRecSize[iShape]) + 8;
    const int64_t nOffset = psSHP->panRecOffset[iShape];
    if (!EntryInsideRecords(psSHP, iShape) || nRecLen > INT_MAX) {
        Fail(SHPIO_ERR_DAMAGED, "%s: record %d lies outside the file (%lld bytes at byte %lld of %lld)",
             ShpName(psSHP), iShape, static_cast<long long>(nRecLen), static_cast<long long>(nOffset),
             static_cast<long long>(psSHP->nDataEnd));
        return nullptr;
    }
    if (nRecLen < 12) {
        Fail(SHPIO_ERR_DAMAGED, "%s: record %d is too short to hold a shape type", ShpName(psSHP), iShape);
        return nullptr;
    }
    if (psSHP->nBufSize < nRecLen) {
        auto *pabyRec = static_cast<unsigned char *>(GrowBuffer(psSHP->pabyRec, static_cast<size_t>(nRecLen)));
        if (pabyRec == nullptr) {
            Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for record %d", ShpName(psSHP), iShape);
            return nullptr;
        }
        psSHP->pabyRec = pabyRec;
        psSHP->nBufSize = static_cast<int>(nRecLen);
    }
    if (!PositionFor(psSHP, nOffset, kRead)) {
        FailErrno(0, errno, "%s: cannot seek to record %d", ShpName(psSHP), iShape);
        return nullptr;
    }
    if (!shpio::GetBlock(psSHP->pabyRec, static_cast<size_t>(nRecLen), psSHP->fpSHP)) {
        if (std::ferror(psSHP->fpSHP))
            FailErrno(0, errno, "%s: cannot read record %d", ShpName(psSHP), iShape);
        else
            Fail(SHPIO_ERR_DAMAGED, "%s: record %d is cut short by the end of the file", ShpName(psSHP), iShape);
        ForgetPosition(psSHP);
        return nullptr;
    }
    psSHP->nStreamPos = nOffset + nRecLen;

    const bool bSwap = HostIsBigEndian();
    RecordLayout sLayout;
    const char *pszWhy = "";
    if (!ParseRecordLayout(psSHP->pabyRec, nRecLen, bSwap, sLayout, &pszWhy)) {
        Fail(SHPIO_ERR_DAMAGED, "%s: record %d is damaged: %s", ShpName(psSHP), iShape, pszWhy);
        return nullptr;
    }
    SHPObject *psObject = NewObject(sLayout.nSHPType, iShape);
    const bool bHasParts = sLayout.eFamily == Family::kMultiPart;
    if (psObject == nullptr || !AllocVertexArrays(psObject, sLayout.nVertices) ||
        (bHasParts && !AllocPartArrays(psObject, sLayout.nParts))) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for record %d", ShpName(psSHP), iShape);
        SHPDestroyObject(psObject);
        return nullptr;
    }
    bool bWroteZ = false;
    bool bWroteM = false;
    DecodeIntoObject(sLayout, psSHP->pabyRec, bSwap, psObject, bWroteZ, bWroteM);
    if (!bWroteZ)
        ZeroDoubles(psObject->padfZ, psObject->nVertices);
    if (!bWroteM)
        ZeroDoubles(psObject->padfM, psObject->nVertices);
    return psObject;
}

int SHPWriteObject(SHPHandle psSHP, int nShapeId, SHPObject *psObject) {
    if (psSHP == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPWriteObject: the handle is NULL");
        return -1;
    }
    psSHP->bUpdated = 1;
    if (psObject == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: SHPWriteObject was given no shape", ShpName(psSHP));
        return -1;
    }
    if (nShapeId < -1) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: no record %d", ShpName(psSHP), nShapeId);
        return -1;
    }
    const int nSHPType = psObject->nSHPType;
    if (FamilyOf(nSHPType) != Family::kUnknown && nSHPType != psSHP->nShapeType && nSHPType != SHPT_NULL) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: a %s does not go into a file of %s shapes", ShpName(psSHP),
             SHPTypeName(nSHPType), SHPTypeName(psSHP->nShapeType));
        return -1;
    }
    if (const char *pszWhy = WhyNotWritable(psSHP, psObject)) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: %s", ShpName(psSHP), pszWhy);
        return -1;
    }
    if (psSHP->bReadOnly) {
        std::fputs("Error in fseek() or fwrite().\n", stderr);
        Fail(SHPIO_ERR_READ_ONLY, "%s: opened read-only", ShpName(psSHP));
        return -1;
    }
    if (nShapeId >= psSHP->nRecords)
        nShapeId = -1;

    const int nParts = FamilyOf(psObject->nSHPType) == Family::kMultiPart ? psObject->nParts : 0;
    const int64_t nRecLen = RecordLength(psObject->nSHPType, psObject->nVertices, nParts);
    const int64_t nContent = nRecLen - 8;
    const bool bToEnd = nShapeId == -1 || !EntryInsideRecords(psSHP, nShapeId) || psSHP->panRecSize[nShapeId] < nContent;
    // The index holds offsets in 16-bit words: a record appended after a
    // file of odd length starts one byte further on, or it would be lost.
    int64_t nEnd = psSHP->nFileSize > kHeaderSize ? psSHP->nFileSize : kHeaderSize;
    nEnd += nEnd & 1;
    const int64_t nOffset = bToEnd ? nEnd : psSHP->panRecOffset[nShapeId];
    if (nOffset + nRecLen > kMaxFileSize) {
        Fail(SHPIO_ERR_NO_SPACE, "%s: a record of %lld bytes would carry the file past 2 GiB, the format's limit",
             ShpName(psSHP), static_cast<long long>(nRecLen));
        return -1;
    }
    if (nShapeId == -1 && !ReserveIndexEntry(psSHP)) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for the index of %d records", ShxName(psSHP),
             psSHP->nRecords + 1);
        return -1;
    }
    const int iRecord = nShapeId == -1 ? psSHP->nRecords : nShapeId;
    // The record is assembled in the handle's record buffer, which the
    // reader uses too: one allocation for a run of writes, not one each.
    if (psSHP->nBufSize < nRecLen) {
        auto *pabyGrown = static_cast<unsigned char *>(GrowBuffer(psSHP->pabyRec, static_cast<size_t>(nRecLen)));
        if (pabyGrown == nullptr) {
            Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a record of %lld bytes", ShpName(psSHP),
                 static_cast<long long>(nRecLen));
            return -1;
        }
        psSHP->pabyRec = pabyGrown;
        psSHP->nBufSize = static_cast<int>(nRecLen);
    }
    // A shape with vertices in a file whose bounds are all zero: whether
    // those are bounds (shapes at the origin) or none yet decides below.
    if (psSHP->bHasBounds < 0 && psObject->nVertices > 0 && psObject->nSHPType != SHPT_NULL)
        LearnWhetherBoundsAreHeld(psSHP);
    int64_t nIndexUndoSize = -1;
    if (nShapeId == -1 && !SecureIndexEntry(psSHP, iRecord, nOffset, nContent, nIndexUndoSize))
        return FailedWrite(ShxName(psSHP), errno, iRecord);

    unsigned char *pabyRec = psSHP->pabyRec;
    const bool bSwap = HostIsBigEndian();
    PutBE32(pabyRec, static_cast<uint32_t>(iRecord) + 1);
    PutBE32(pabyRec + 4, static_cast<uint32_t>(nContent / 2));
    EncodeContents(pabyRec, psObject, bSwap);

    if (!WriteShapeRecord(psSHP, nOffset, pabyRec, nRecLen)) {
        const int nErrno = errno;
        UndoIndexEntry(psSHP, iRecord, nIndexUndoSize);
        ForgetPosition(psSHP);
        return FailedWrite(ShpName(psSHP), nErrno, iRecord);
    }
    psSHP->nStreamPos = nOffset + nRecLen;
    if (psSHP->nDataEnd < nOffset + nRecLen)
        psSHP->nDataEnd = nOffset + nRecLen;

    if (nShapeId == -1)
        psSHP->nRecords++;
    if (bToEnd) {
        psSHP->panRecOffset[iRecord] = static_cast<int>(nOffset);
        psSHP->nFileSize = static_cast<int>(nOffset + nRecLen);
    }
    psSHP->panRecSize[iRecord] = static_cast<int>(nContent);
    WidenFileBounds(psSHP, psObject);
    return iRecord;
}
