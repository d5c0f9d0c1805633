// Shape readers: a read cursor over an open pair with a buffer of its own,
// reading records into one reused object or many records into flat arrays.
// Records are fetched a run at a time with one positioned read and decoded
// where they lie in the reader's buffer.

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common.h"
#include "readat.h"
#include "reason.h"
#include "shpio.h"
#include "shprecord.h"

using namespace shpio;

struct SHPReaderState {
    SHPFile *psSHP = nullptr;
    FileSource sSource;
    ReadWindow sWindow;
    // The record after the last one read: the next read reads ahead when
    // it asks for that one.  None at first, so that one read of a record
    // (a lookup by index) reads that record alone.
    int iNext = -1;
    SHPObject sObject{};
    int nVertexRoom = 0; // entries each coordinate array has
    int nPartRoom = 0;   // entries each part array has
    int nZeroZ = 0;      // leading entries of padfZ known to hold 0
    int nZeroM = 0;      // the same for padfM
};

namespace {

// Bytes from record iShape's start through the records after it that lie
// further on in the file, as far as one window holds (or the record alone,
// when it is longer), stopping before iLimit.
int64_t RunBytes(const SHPFile *psSHP, int iShape, int iLimit, int64_t nOffset, int64_t nRecLen) {
    const int64_t nMax = nRecLen > kWindowBytes ? nRecLen : kWindowBytes;
    int64_t nEnd = nOffset + nRecLen;
    for (int i = iShape + 1; i < iLimit; i++) {
        int64_t nNextOffset = 0;
        int64_t nNextLen = 0;
        if (!RecordSpan(psSHP, i, nNextOffset, nNextLen) || nNextOffset < nOffset ||
            nNextOffset + nNextLen - nOffset > nMax)
            break;
        if (nNextOffset + nNextLen > nEnd)
            nEnd = nNextOffset + nNextLen;
    }
    return nEnd - nOffset;
}

// Why a record's bytes could not be had.
enum class Unread { kNone, kNoEntry, kOutside, kCutShort, kReadError, kNoMemory };

// The bytes of record iShape (nRecLen of them, header included).  Reading
// in order (or bRun: a run of records is wanted), the records up to iLimit
// that follow come with it.  Null when the record cannot be read, saying
// why in eWhy.
const unsigned char *FetchRecord(SHPReaderState *psReader, int iShape, int iLimit, bool bRun, int64_t &nRecLen,
                                 Unread &eWhy) {
    const SHPFile *psSHP = psReader->psSHP;
    int64_t nOffset = 0;
    if (!RecordSpan(psSHP, iShape, nOffset, nRecLen)) {
        eWhy = iShape >= psSHP->nMaxRecords ? Unread::kNoEntry : Unread::kOutside;
        return nullptr;
    }
    // A stream read sees what the handle's writes changed; a window of
    // bytes read earlier might not, so through a stream each record is
    // read anew (the stream buffers the run).
    const bool bThroughStream = psReader->sSource.fd < 0;
    ReadWindow &sWindow = psReader->sWindow;
    const int iNext = psReader->iNext;
    if (bThroughStream)
        EmptyWindow(sWindow);
    psReader->iNext = iShape + 1;
    if (nOffset >= sWindow.nStart && nOffset + nRecLen <= sWindow.nStart + sWindow.nLength)
        return sWindow.pabyBuf + (nOffset - sWindow.nStart);
    const int64_t nFill = !bThroughStream && (bRun || iShape == iNext)
                              ? RunBytes(psSHP, iShape, iLimit, nOffset, nRecLen)
                              : nRecLen;
    int nFail = 0;
    const unsigned char *pabyRec = WindowBytes(sWindow, psReader->sSource, nOffset, nRecLen, nFill, nFail);
    if (pabyRec == nullptr)
        eWhy = nFail == SHPIO_ERR_NO_MEMORY ? Unread::kNoMemory
               : nFail == SHPIO_ERR_IO      ? Unread::kReadError
                                            : Unread::kCutShort;
    return pabyRec;
}

void FailRecord(const SHPReaderState *psReader, int iShape, Unread eWhy) {
    const SHPFile *psSHP = psReader->psSHP;
    switch (eWhy) {
    case Unread::kNoEntry:
        Fail(SHPIO_ERR_DAMAGED, "%s: no entry for record %d (the file holds %d of the %d its header claims)",
             ShxName(psSHP), iShape, psSHP->nMaxRecords, psSHP->nRecords);
        break;
    case Unread::kOutside:
        Fail(SHPIO_ERR_DAMAGED, "%s: record %d lies outside the file", ShpName(psSHP), iShape);
        break;
    case Unread::kCutShort:
        Fail(SHPIO_ERR_DAMAGED, "%s: record %d is cut short by the end of the file", ShpName(psSHP), iShape);
        break;
    case Unread::kReadError:
        FailErrno(0, errno, "%s: cannot read record %d", ShpName(psSHP), iShape);
        break;
    case Unread::kNoMemory:
    case Unread::kNone:
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for record %d", ShpName(psSHP), iShape);
        break;
    }
}

// The next room for a need of n: half again what there was, at least n.
int64_t NextRoom(int64_t nRoom, int64_t n, int64_t nLeast) {
    int64_t nNew = nRoom + nRoom / 2;
    if (nNew < nLeast)
        nNew = nLeast;
    return nNew < n ? n : nNew;
}

bool ReserveObjectRoom(SHPReaderState *psReader, const RecordLayout &sLayout) {
    SHPObject &o = psReader->sObject;
    if (sLayout.nVertices > psReader->nVertexRoom) {
        const int64_t nRoom = NextRoom(psReader->nVertexRoom, sLayout.nVertices, 16);
        const int nNew = nRoom > INT_MAX ? INT_MAX : static_cast<int>(nRoom);
        if (!GrowArray(o.padfX, 0, nNew) || !GrowArray(o.padfY, 0, nNew) || !GrowArray(o.padfZ, 0, nNew) ||
            !GrowArray(o.padfM, 0, nNew))
            return false;
        psReader->nVertexRoom = nNew;
    }
    if (sLayout.nParts > psReader->nPartRoom) {
        const int64_t nRoom = NextRoom(psReader->nPartRoom, sLayout.nParts, 4);
        const int nNew = nRoom > INT_MAX ? INT_MAX : static_cast<int>(nRoom);
        if (!GrowArray(o.panPartStart, 0, nNew) || !GrowArray(o.panPartType, 0, nNew))
            return false;
        psReader->nPartRoom = nNew;
    }
    return true;
}

// Zero the first n values of an array of which the first nZero are known
// to be 0 already.
void ZeroLeading(double *padf, int &nZero, int n) {
    if (nZero < n) {
        std::memset(padf + nZero, 0, static_cast<size_t>(n - nZero) * sizeof(double));
        nZero = n;
    }
}

// ---------------------------------------------------------------------------
// Batches

struct BatchContents {
    bool bZ = false;
    bool bM = false;
    bool bBounds = false;
    bool bFixed = false;
};

constexpr int kKnownBatchFlags =
    SHPIO_BATCH_Z | SHPIO_BATCH_M | SHPIO_BATCH_TYPE_ZM | SHPIO_BATCH_BOUNDS | SHPIO_BATCH_FIXED;

BatchContents ContentsFor(int nFlags, int nFileType) {
    BatchContents c;
    const bool bByType = (nFlags & SHPIO_BATCH_TYPE_ZM) != 0;
    c.bZ = (nFlags & SHPIO_BATCH_Z) != 0 || (bByType && RecordHasZ(nFileType));
    c.bM = (nFlags & SHPIO_BATCH_M) != 0 || (bByType && RecordWritesM(nFileType));
    c.bBounds = (nFlags & SHPIO_BATCH_BOUNDS) != 0;
    c.bFixed = (nFlags & SHPIO_BATCH_FIXED) != 0;
    return c;
}

// A caller's array may be NULL only when it has no room.
template <class T> bool FixedArrayIsSound(const T *pa, int64_t nRoom, bool bFilled) {
    return !bFilled || pa != nullptr || nRoom == 0;
}

bool FixedBatchIsSound(const SHPBatch *b, const BatchContents &c) {
    if (b->nRecordRoom < 0 || b->nPartRoom < 0 || b->nVertexRoom < 0)
        return false;
    const int64_t r = b->nRecordRoom;
    const int64_t p = b->nPartRoom;
    const int64_t v = b->nVertexRoom;
    return FixedArrayIsSound(b->panShapeType, r, true) && FixedArrayIsSound(b->pabyDamaged, r, true) &&
           FixedArrayIsSound(b->panRecordPart, r, true) && FixedArrayIsSound(b->panRecordVertex, r, true) &&
           FixedArrayIsSound(b->padfBounds, r, c.bBounds) && FixedArrayIsSound(b->panPartVertex, p, true) &&
           FixedArrayIsSound(b->panPartType, p, true) && FixedArrayIsSound(b->padfX, v, true) &&
           FixedArrayIsSound(b->padfY, v, true) && FixedArrayIsSound(b->padfZ, v, c.bZ) &&
           FixedArrayIsSound(b->padfM, v, c.bM);
}

// Room for n records in the per-record arrays that the read fills (and
// those that are there already, so that every non-NULL array keeps the
// group's room).
bool ReserveRecords(SHPBatch *b, const BatchContents &c, int64_t n) {
    if (n <= b->nRecordRoom && b->panShapeType && b->pabyDamaged && b->panRecordPart && b->panRecordVertex &&
        (!c.bBounds || b->padfBounds))
        return true;
    const int64_t nRoom = n > b->nRecordRoom ? n : b->nRecordRoom;
    const int64_t nHave = b->nRecordRoom;
    const bool bOk = GrowArray(b->panShapeType, nHave, nRoom) && GrowArray(b->pabyDamaged, nHave, nRoom) &&
                     GrowArray(b->panRecordPart, nHave + 1, nRoom + 1) &&
                     GrowArray(b->panRecordVertex, nHave + 1, nRoom + 1) &&
                     ((!c.bBounds && b->padfBounds == nullptr) || GrowArray(b->padfBounds, 4 * nHave, 4 * nRoom));
    if (bOk)
        b->nRecordRoom = nRoom;
    return bOk;
}

bool ReserveParts(SHPBatch *b, int64_t n) {
    if (n <= b->nPartRoom && b->panPartVertex && b->panPartType)
        return true;
    const int64_t nHave = b->nPartRoom;
    const int64_t nRoom = n > nHave ? NextRoom(nHave, n, 64) : nHave;
    const bool bOk = GrowArray(b->panPartVertex, nHave + 1, nRoom + 1) && GrowArray(b->panPartType, nHave, nRoom);
    if (bOk)
        b->nPartRoom = nRoom;
    return bOk;
}

bool ReserveVertices(SHPBatch *b, const BatchContents &c, int64_t n, int64_t nLeast) {
    if (n <= b->nVertexRoom && b->padfX && b->padfY && (!c.bZ || b->padfZ) && (!c.bM || b->padfM))
        return true;
    const int64_t nHave = b->nVertexRoom;
    const int64_t nRoom = n > nHave ? NextRoom(nHave, n, nLeast) : nHave;
    const bool bOk = GrowArray(b->padfX, nHave, nRoom) && GrowArray(b->padfY, nHave, nRoom) &&
                     ((!c.bZ && b->padfZ == nullptr) || GrowArray(b->padfZ, nHave, nRoom)) &&
                     ((!c.bM && b->padfM == nullptr) || GrowArray(b->padfM, nHave, nRoom));
    if (bOk)
        b->nVertexRoom = nRoom;
    return bOk;
}

// A first guess at the vertices of a range: its bytes over 16 (what each
// X, Y pair takes), within what the file holds, or its count for points.
int64_t GuessVertices(const SHPFile *psSHP, int iFirst, int nCount) {
    if (FamilyOf(psSHP->nShapeType) == Family::kPoint)
        return nCount;
    int64_t nBytes = 0;
    for (int i = iFirst; i < iFirst + nCount && nBytes < psSHP->nDataEnd; i++) {
        int64_t nOffset = 0;
        int64_t nRecLen = 0;
        if (RecordSpan(psSHP, i, nOffset, nRecLen))
            nBytes += nRecLen;
    }
    if (nBytes > psSHP->nDataEnd)
        nBytes = psSHP->nDataEnd;
    return nBytes / 16;
}

// Values of one ordinate: from the record where it carries them, else 0.
void PutOrdinate(double *padf, const RecordLayout &sLayout, int64_t nAt, const unsigned char *pabyRec, bool bSwap) {
    const int64_t n = sLayout.nVertices;
    if (nAt < 0)
        std::memset(padf, 0, static_cast<size_t>(n) * sizeof(double));
    else
        GetLEDoubles(padf, pabyRec + nAt + (sLayout.eFamily == Family::kPoint ? 0 : 16), n, bSwap);
}

void PutRecord(SHPBatch *b, const BatchContents &c, int64_t r, const RecordLayout &sLayout,
               const unsigned char *pabyRec, bool bSwap) {
    const int64_t nV = b->nVertices;
    const int64_t nP = b->nParts;
    b->panShapeType[r] = sLayout.nSHPType;
    b->pabyDamaged[r] = 0;
    for (int k = 0; k < sLayout.nParts; k++) {
        b->panPartVertex[nP + k] = nV + (k == 0 ? 0 : PartStartAt(pabyRec, k, bSwap));
        b->panPartType[nP + k] = PartTypeAt(sLayout, pabyRec, k, bSwap);
    }
    if (sLayout.nVertices > 0) {
        GetLEPoints(b->padfX + nV, b->padfY + nV, pabyRec + sLayout.nPointsAt, sLayout.nVertices, bSwap);
        if (c.bZ)
            PutOrdinate(b->padfZ + nV, sLayout, sLayout.nZAt, pabyRec, bSwap);
        if (c.bM)
            PutOrdinate(b->padfM + nV, sLayout, sLayout.nMAt, pabyRec, bSwap);
    }
    if (c.bBounds)
        RecordBox(sLayout, pabyRec, bSwap, b->padfBounds + 4 * r);
    b->nVertices = nV + sLayout.nVertices;
    b->nParts = nP + sLayout.nParts;
}

void PutDamaged(SHPBatch *b, const BatchContents &c, int64_t r) {
    b->panShapeType[r] = SHPT_NULL;
    b->pabyDamaged[r] = 1;
    if (c.bBounds)
        std::memset(b->padfBounds + 4 * r, 0, 4 * sizeof(double));
    b->nDamaged++;
}

// Close the offsets after record r - 1.
void CloseOffsets(SHPBatch *b, int64_t r) {
    if (b->panRecordPart != nullptr)
        b->panRecordPart[r] = b->nParts;
    if (b->panRecordVertex != nullptr)
        b->panRecordVertex[r] = b->nVertices;
    if (b->panPartVertex != nullptr)
        b->panPartVertex[b->nParts] = b->nVertices;
}

} // namespace

// ===========================================================================
// Exported functions

SHPReader SHPCreateReader(SHPHandle hSHP) {
    if (hSHP == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPCreateReader: no handle");
        return nullptr;
    }
    void *pvReader = MemAlloc(sizeof(SHPReaderState));
    if (pvReader == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: a reader: out of memory", ShpName(hSHP));
        return nullptr;
    }
    auto *psReader = new (pvReader) SHPReaderState;
    psReader->psSHP = hSHP;
    psReader->sSource = SourceFor(hSHP->fpSHP, hSHP->bReadOnly != 0, &hSHP->nStreamPos, &hSHP->nLastIO);
    return psReader;
}

void SHPDestroyReader(SHPReader psReader) {
    if (psReader == nullptr)
        return;
    ReleaseWindow(psReader->sWindow);
    SHPObject &o = psReader->sObject;
    MemFree(o.padfX);
    MemFree(o.padfY);
    MemFree(o.padfZ);
    MemFree(o.padfM);
    MemFree(o.panPartStart);
    MemFree(o.panPartType);
    psReader->~SHPReaderState();
    MemFree(psReader);
}

SHPObject *SHPReaderReadObject(SHPReader psReader, int iShape) {
    if (psReader == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPReaderReadObject: no reader");
        return nullptr;
    }
    const SHPFile *psSHP = psReader->psSHP;
    if (iShape < 0 || iShape >= psSHP->nRecords) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: no record %d: the file has %d", ShpName(psSHP), iShape, psSHP->nRecords);
        return nullptr;
    }
    int64_t nRecLen = 0;
    Unread eWhy = Unread::kNone;
    const unsigned char *pabyRec = FetchRecord(psReader, iShape, psSHP->nRecords, false, nRecLen, eWhy);
    if (pabyRec == nullptr) {
        FailRecord(psReader, iShape, eWhy);
        return nullptr;
    }
    const bool bSwap = HostIsBigEndian();
    RecordLayout sLayout;
    const char *pszWhy = "";
    if (!ParseRecordLayout(pabyRec, nRecLen, bSwap, sLayout, &pszWhy)) {
        Fail(SHPIO_ERR_DAMAGED, "%s: record %d is damaged: %s", ShpName(psSHP), iShape, pszWhy);
        return nullptr;
    }
    if (!ReserveObjectRoom(psReader, sLayout)) {
        Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for record %d", ShpName(psSHP), iShape);
        return nullptr;
    }
    SHPObject &o = psReader->sObject;
    o.nShapeId = iShape;
    o.dfXMin = o.dfYMin = o.dfZMin = o.dfMMin = 0.0;
    o.dfXMax = o.dfYMax = o.dfZMax = o.dfMMax = 0.0;
    bool bWroteZ = false;
    bool bWroteM = false;
    DecodeIntoObject(sLayout, pabyRec, bSwap, &o, bWroteZ, bWroteM);
    if (bWroteZ)
        psReader->nZeroZ = 0;
    else
        ZeroLeading(o.padfZ, psReader->nZeroZ, o.nVertices);
    if (bWroteM)
        psReader->nZeroM = 0;
    else
        ZeroLeading(o.padfM, psReader->nZeroM, o.nVertices);
    return &o;
}

int SHPReadBatch(SHPReader psReader, int iFirst, int nCount, int nFlags, SHPBatch *psBatch) {
    if (psReader == nullptr || psBatch == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPReadBatch: no %s", psReader == nullptr ? "reader" : "batch");
        return -1;
    }
    const SHPFile *psSHP = psReader->psSHP;
    if (nCount < 0 || iFirst < 0 || iFirst > psSHP->nRecords || (nFlags & ~kKnownBatchFlags) != 0) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: records %d to %d with flags 0x%x: no such range or flags", ShpName(psSHP),
             iFirst, iFirst + (nCount > 0 ? nCount - 1 : 0), static_cast<unsigned>(nFlags));
        return -1;
    }
    const BatchContents c = ContentsFor(nFlags, psSHP->nShapeType);
    if (c.bFixed && !FixedBatchIsSound(psBatch, c)) {
        Fail(SHPIO_ERR_ARGUMENT, "%s: a batch of fixed arrays with a negative room or a missing array",
             ShpName(psSHP));
        return -1;
    }
    // Records without an index entry (a .shx shorter than its header
    // claims) end the range: a claim of millions costs nothing.
    const int nHeld = psSHP->nRecords < psSHP->nMaxRecords ? psSHP->nRecords : psSHP->nMaxRecords;
    const int n = iFirst >= nHeld ? 0 : nCount < nHeld - iFirst ? nCount : nHeld - iFirst;
    SHPBatch *b = psBatch;
    b->iFirst = iFirst;
    b->nRecords = 0;
    b->nDamaged = 0;
    b->nContents = (c.bZ ? SHPIO_BATCH_Z : 0) | (c.bM ? SHPIO_BATCH_M : 0) | (c.bBounds ? SHPIO_BATCH_BOUNDS : 0);
    b->nParts = 0;
    b->nVertices = 0;
    const auto OutOfMemory = [&](int r) {
        CloseOffsets(b, r);
        b->nRecords = r;
        Fail(SHPIO_ERR_NO_MEMORY, "%s: records %d to %d: out of memory", ShpName(psSHP), iFirst, iFirst + n - 1);
        return -1;
    };
    const bool bPartsKnown = FamilyOf(psSHP->nShapeType) == Family::kMultiPart;
    if (!c.bFixed && (!ReserveRecords(b, c, n) || !ReserveParts(b, bPartsKnown ? n : 0) ||
                      !ReserveVertices(b, c, GuessVertices(psSHP, iFirst, n), 0)))
        return OutOfMemory(0);
    const int nFit = c.bFixed && b->nRecordRoom < n ? static_cast<int>(b->nRecordRoom) : n;
    const bool bSwap = HostIsBigEndian();
    int r = 0;
    for (; r < nFit; r++) {
        CloseOffsets(b, r);
        int64_t nRecLen = 0;
        Unread eWhy = Unread::kNone;
        const unsigned char *pabyRec = FetchRecord(psReader, iFirst + r, iFirst + n, true, nRecLen, eWhy);
        if (pabyRec == nullptr && eWhy == Unread::kNoMemory)
            return OutOfMemory(r);
        RecordLayout sLayout;
        if (pabyRec == nullptr || !ParseRecordLayout(pabyRec, nRecLen, bSwap, sLayout)) {
            PutDamaged(b, c, r);
            continue;
        }
        const int64_t nNeedV = b->nVertices + sLayout.nVertices;
        const int64_t nNeedP = b->nParts + sLayout.nParts;
        if (c.bFixed) {
            if (nNeedV > b->nVertexRoom || nNeedP > b->nPartRoom)
                break;
        } else if (!ReserveVertices(b, c, nNeedV, 1024) || !ReserveParts(b, nNeedP)) {
            return OutOfMemory(r);
        }
        PutRecord(b, c, r, sLayout, pabyRec, bSwap);
    }
    CloseOffsets(b, r);
    b->nRecords = r;
    return r;
}

void SHPFreeBatch(SHPBatch *psBatch) {
    if (psBatch == nullptr)
        return;
    MemFree(psBatch->panShapeType);
    MemFree(psBatch->pabyDamaged);
    MemFree(psBatch->panRecordPart);
    MemFree(psBatch->panRecordVertex);
    MemFree(psBatch->padfBounds);
    MemFree(psBatch->panPartVertex);
    MemFree(psBatch->panPartType);
    MemFree(psBatch->padfX);
    MemFree(psBatch->padfY);
    MemFree(psBatch->padfZ);
    MemFree(psBatch->padfM);
    *psBatch = SHPBatch{};
}
