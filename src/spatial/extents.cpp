// Record extents from record headers: X and Y from the box every
// multipoint and multi-part record carries before its points (for a point,
// the point), Z and M from the two numbers that open their sections.  The
// record is checked as the shape reader checks it, short of its part
// starts and vertices, so that a damaged record fails instead of giving a
// box made of whatever bytes are there.

#include <cerrno>
#include <cmath>
#include <cstring>

#include "../common.h"
#include "../readat.h"
#include "../reason.h"
#include "../shprecord.h"
#include "spatial.h"

namespace shpio::spatial {

namespace {

// A small record's neighbours are likely to follow it in the file: a
// window of kWindowBytes holds many of them.  A large one is read head only.
constexpr int64_t kSmallRecord = 16 * 1024;

HeadExtent Damaged(HeadExtent h, const char *pszWhy) {
    h.eKind = ExtentKind::kDamaged;
    h.pszDamage = pszWhy;
    return h;
}

// A stored box is a box: no NaN, no minimum above its maximum.
bool IsBox(const double *adfBox) {
    return adfBox[0] <= adfBox[2] && adfBox[1] <= adfBox[3];
}

void ParsePoint(HeadExtent &h, const unsigned char *p, int64_t nRecLen, bool bSwap) {
    const bool bZ = h.nSHPType == SHPT_POINTZ;
    const int64_t nMAt = bZ ? 36 : 28;
    if (nRecLen < nMAt) {
        h = Damaged(h, "shorter than its point");
        return;
    }
    const double dfX = GetLEDouble(p + 12, bSwap);
    const double dfY = GetLEDouble(p + 20, bSwap);
    h.dfPointZ = bZ ? GetLEDouble(p + 28, bSwap) : 0.0;
    h.dfPointM = nRecLen >= nMAt + 8 ? GetLEDouble(p + nMAt, bSwap) : 0.0;
    h.nPoints = 1;
    // A point of NaN is how some writers store an empty point.
    if (std::isnan(dfX) || std::isnan(dfY))
        return;
    h.adfBox[0] = h.adfBox[2] = dfX;
    h.adfBox[1] = h.adfBox[3] = dfY;
    h.eKind = ExtentKind::kExtent;
}

// Multipoint and multi-part records: the counts, the sections they call
// for against the record's length, then the box.
void ParseWithBox(HeadExtent &h, const unsigned char *p, int64_t nRecLen, bool bSwap) {
    const bool bParts = FamilyOf(h.nSHPType) == Family::kMultiPart;
    const int64_t nCountsEnd = bParts ? 52 : 48;
    if (nRecLen < nCountsEnd) {
        h = Damaged(h, "shorter than its box and counts");
        return;
    }
    const int64_t nParts = bParts ? GetLE32(p + 44, bSwap) : 0;
    const int64_t nPoints = GetLE32(p + (bParts ? 48 : 44), bSwap);
    if (nParts < 0 || nPoints < 0) {
        h = Damaged(h, "a negative part or point count");
        return;
    }
    const int64_t nPointsAt = nCountsEnd + 4 * nParts * (h.nSHPType == SHPT_MULTIPATCH ? 2 : 1);
    const int64_t nZAt = nPointsAt + 16 * nPoints;
    const int64_t nMAt = nZAt + (RecordHasZ(h.nSHPType) ? 16 + 8 * nPoints : 0);
    if (nMAt > nRecLen) {
        h = Damaged(h, "its parts and points run past its length");
        return;
    }
    h.nPoints = nPoints;
    if (RecordHasZ(h.nSHPType))
        h.nZRangeAt = nZAt;
    if (nRecLen >= nMAt + 16 + 8 * nPoints)
        h.nMRangeAt = nMAt;
    if (nPoints == 0)
        return;
    for (int k = 0; k < 4; k++)
        h.adfBox[k] = GetLEDouble(p + 12 + 8 * k, bSwap);
    if (!IsBox(h.adfBox)) {
        for (double &v : h.adfBox)
            v = 0.0;
        h = Damaged(h, "its box is no box (NaN, or a minimum above its maximum)");
        return;
    }
    h.eKind = ExtentKind::kExtent;
}

bool FailDamaged(const SHPFile *psSHP, int iShape, const char *pszWhy) {
    return Fail(SHPIO_ERR_DAMAGED, "%s: record %d is damaged: %s", ShpName(psSHP), iShape, pszWhy);
}

} // namespace

HeadExtent ParseHead(const unsigned char *p, int64_t nRecLen, bool bSwap) {
    HeadExtent h;
    if (nRecLen < 12)
        return Damaged(h, "shorter than a record header and a shape type");
    h.nSHPType = GetLE32(p + 8, bSwap);
    switch (FamilyOf(h.nSHPType)) {
    case Family::kPoint:
        ParsePoint(h, p, nRecLen, bSwap);
        break;
    case Family::kMultiPoint:
    case Family::kMultiPart:
        ParseWithBox(h, p, nRecLen, bSwap);
        break;
    case Family::kNull:
    case Family::kUnknown:
        break;
    }
    return h;
}

// A read that failed: the reason, from what WindowBytes or a read said.
bool FailRead(const SHPFile *psSHP, int nFailCode, int nErrno, int64_t nOffset) {
    if (nFailCode == SHPIO_ERR_NO_MEMORY)
        return Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a window of %lld bytes", ShpName(psSHP),
                    static_cast<long long>(kWindowBytes));
    if (nFailCode == SHPIO_ERR_DAMAGED)
        return Fail(SHPIO_ERR_DAMAGED, "%s: ends before the record at byte %lld", ShpName(psSHP),
                    static_cast<long long>(nOffset));
    return FailErrno(SHPIO_ERR_IO, nErrno, "%s: cannot read at byte %lld", ShpName(psSHP),
                     static_cast<long long>(nOffset));
}

bool ReadShpAt(SHPFile *psSHP, int64_t nOffset, void *pBuf, size_t nBytes) {
    const FileSource sSource = SourceFor(psSHP->fpSHP, psSHP->bReadOnly != 0, &psSHP->nStreamPos, &psSHP->nLastIO);
    const int64_t nGot = ReadSourceAt(sSource, nOffset, pBuf, nBytes);
    if (nGot == static_cast<int64_t>(nBytes))
        return true;
    return FailRead(psSHP, nGot < 0 ? SHPIO_ERR_IO : SHPIO_ERR_DAMAGED, errno, nOffset);
}

HeadReader::HeadReader(SHPFile *psSHP)
    : psSHP_(psSHP), sSource_(SourceFor(psSHP->fpSHP, psSHP->bReadOnly != 0, &psSHP->nStreamPos, &psSHP->nLastIO)) {}

HeadReader::~HeadReader() { ReleaseWindow(sWindow_); }

const unsigned char *HeadReader::Head(int i, int64_t &nRecLen, const char *&pszDamage) {
    pszDamage = nullptr;
    int64_t nOffset = 0;
    if (!RecordSpan(psSHP_, i, nOffset, nRecLen)) {
        pszDamage = "its index entry lies outside the .shp or leaves no room for a record";
        return nullptr;
    }
    const int64_t nHead = nRecLen < kHeadBytes ? nRecLen : kHeadBytes;
    int nFailCode = SHPIO_OK;
    const unsigned char *pabyHead =
        WindowBytes(sWindow_, sSource_, nOffset, nHead, nRecLen <= kSmallRecord ? kWindowBytes : nHead, nFailCode);
    if (pabyHead == nullptr) {
        const int nErrno = errno;
        EmptyWindow(sWindow_);
        if (nFailCode == SHPIO_ERR_DAMAGED)
            pszDamage = "the .shp ends before it";
        else
            FailRead(psSHP_, nFailCode, nErrno, nOffset);
    }
    return pabyHead;
}

ExtentKind ReadExtentXY(HeadReader &reader, int i, double adfBox[4], const char *&pszDamage, bool &bIoFailed) {
    int64_t nRecLen = 0;
    bIoFailed = false;
    const unsigned char *pabyHead = reader.Head(i, nRecLen, pszDamage);
    if (pabyHead == nullptr) {
        bIoFailed = pszDamage == nullptr;
        return ExtentKind::kDamaged;
    }
    const HeadExtent h = ParseHead(pabyHead, nRecLen, HostIsBigEndian());
    pszDamage = h.pszDamage;
    std::memcpy(adfBox, h.adfBox, sizeof h.adfBox);
    return h.eKind;
}

} // namespace shpio::spatial

using namespace shpio;
using namespace shpio::spatial;

namespace {

void ZeroExtents(double *padfMin, double *padfMax) {
    for (int k = 0; k < 4; k++) {
        if (padfMin != nullptr)
            padfMin[k] = 0.0;
        if (padfMax != nullptr)
            padfMax[k] = 0.0;
    }
}

// The two numbers that open a Z or M section (its minimum and maximum).
bool ReadRange(SHPFile *psSHP, int64_t nAt, double &dfMin, double &dfMax) {
    unsigned char aby[16];
    if (!ReadShpAt(psSHP, nAt, aby, sizeof aby))
        return false;
    dfMin = GetLEDouble(aby, HostIsBigEndian());
    dfMax = GetLEDouble(aby + 8, HostIsBigEndian());
    return true;
}

} // namespace

int SHPReadExtents(SHPHandle psSHP, int iShape, double *padfMinBound, double *padfMaxBound) {
    ZeroExtents(padfMinBound, padfMaxBound);
    if (psSHP == nullptr)
        return Fail(SHPIO_ERR_ARGUMENT, "SHPReadExtents: no handle"), -1;
    if (iShape < 0 || iShape >= psSHP->nRecords)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: no record %d (it has %d)", ShpName(psSHP), iShape, psSHP->nRecords), -1;
    if (iShape >= psSHP->nMaxRecords)
        return Fail(SHPIO_ERR_ARGUMENT, "%s: record %d has no entry in the .shx, which holds %d", ShpName(psSHP),
                    iShape, psSHP->nMaxRecords),
               -1;
    int64_t nOffset = 0, nRecLen = 0;
    if (!RecordSpan(psSHP, iShape, nOffset, nRecLen))
        return FailDamaged(psSHP, iShape, "its index entry lies outside the .shp or leaves no room for a record"), -1;
    unsigned char abyHead[kHeadBytes];
    const int64_t nHead = nRecLen < kHeadBytes ? nRecLen : kHeadBytes;
    if (!ReadShpAt(psSHP, nOffset, abyHead, static_cast<size_t>(nHead)))
        return -1;
    const HeadExtent h = ParseHead(abyHead, nRecLen, HostIsBigEndian());
    if (h.eKind == ExtentKind::kDamaged)
        return FailDamaged(psSHP, iShape, h.pszDamage), -1;
    if (h.eKind == ExtentKind::kNone)
        return 0;
    double adfMin[4] = {h.adfBox[0], h.adfBox[1], h.dfPointZ, h.dfPointM};
    double adfMax[4] = {h.adfBox[2], h.adfBox[3], h.dfPointZ, h.dfPointM};
    if (FamilyOf(h.nSHPType) != Family::kPoint) {
        adfMin[2] = adfMax[2] = adfMin[3] = adfMax[3] = 0.0;
        if (h.nZRangeAt >= 0 && !ReadRange(psSHP, nOffset + h.nZRangeAt, adfMin[2], adfMax[2]))
            return -1;
        if (h.nMRangeAt >= 0 && !ReadRange(psSHP, nOffset + h.nMRangeAt, adfMin[3], adfMax[3]))
            return -1;
    }
    for (int k = 0; k < 4; k++) {
        if (padfMinBound != nullptr)
            padfMinBound[k] = adfMin[k];
        if (padfMaxBound != nullptr)
            padfMaxBound[k] = adfMax[k];
    }
    return 1;
}
