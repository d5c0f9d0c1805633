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
#include "../filespace.h"
#include "../reason.h"
#include "../shprecord.h"
#include "spatial.h"

namespace shpio::spatial {

namespace {

// A small record's neighbours are likely to follow it in the file: read a
// window that holds many of them.  A large one is read head only.
constexpr int64_t kWindowBytes = 256 * 1024;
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
    if (nPointsAt + PointsAndZBytes(h.nSHPType, nPoints) > nRecLen) {
        h = Damaged(h, "its parts and points run past its length");
        return;
    }
    h.nPoints = nPoints;
    if (RecordHasZ(h.nSHPType))
        h.nZRangeAt = nZAt;
    const int64_t nMAt = nPointsAt + PointsAndZBytes(h.nSHPType, nPoints);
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

const char *ShpName(const SHPFile *psSHP) { return psSHP->pszShpName ? psSHP->pszShpName : "the .shp file"; }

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

bool ReadShpAt(SHPFile *psSHP, int64_t nOffset, void *pBuf, size_t nBytes) {
    if (!PositionStream(psSHP->fpSHP, psSHP->nStreamPos, psSHP->nLastIO, nOffset, kRead))
        return FailErrno(SHPIO_ERR_IO, errno, "%s: cannot seek to byte %lld", ShpName(psSHP),
                         static_cast<long long>(nOffset));
    if (!GetBlock(pBuf, nBytes, psSHP->fpSHP)) {
        const int nErr = std::ferror(psSHP->fpSHP) ? errno : 0;
        ForgetStreamPosition(psSHP->fpSHP, psSHP->nStreamPos, psSHP->nLastIO);
        if (nErr != 0)
            return FailErrno(SHPIO_ERR_IO, nErr, "%s: cannot read at byte %lld", ShpName(psSHP),
                             static_cast<long long>(nOffset));
        return Fail(SHPIO_ERR_IO, "%s: ends before byte %lld", ShpName(psSHP),
                    static_cast<long long>(nOffset + static_cast<int64_t>(nBytes)));
    }
    psSHP->nStreamPos = nOffset + static_cast<int64_t>(nBytes);
    return true;
}

HeadReader::~HeadReader() { MemFree(pabyWindow_); }

const unsigned char *HeadReader::Head(int i, int64_t &nRecLen, const char *&pszDamage) {
    pszDamage = nullptr;
    nRecLen = static_cast<int64_t>(psSHP_->panRecSize[i]) + 8;
    if (!EntryInsideRecords(psSHP_, i)) {
        pszDamage = "its index entry points outside the .shp";
        return nullptr;
    }
    const int64_t nOffset = psSHP_->panRecOffset[i];
    const int64_t nHead = nRecLen < kHeadBytes ? nRecLen : kHeadBytes;
    if (nWindowAt_ >= 0 && nOffset >= nWindowAt_ && nOffset + nHead <= nWindowAt_ + nWindowLen_)
        return pabyWindow_ + (nOffset - nWindowAt_);
    if (pabyWindow_ == nullptr) {
        pabyWindow_ = static_cast<unsigned char *>(MemAlloc(kWindowBytes));
        if (pabyWindow_ == nullptr) {
            Fail(SHPIO_ERR_NO_MEMORY, "%s: out of memory for a window of %lld bytes", ShpName(psSHP_),
                 static_cast<long long>(kWindowBytes));
            return nullptr;
        }
    }
    int64_t nRead = nHead;
    if (nRecLen <= kSmallRecord) {
        const int64_t nLeft = psSHP_->nDataEnd - nOffset;
        nRead = nLeft < kWindowBytes ? nLeft : kWindowBytes;
    }
    nWindowAt_ = -1;
    if (!ReadShpAt(psSHP_, nOffset, pabyWindow_, static_cast<size_t>(nRead)))
        return nullptr;
    nWindowAt_ = nOffset;
    nWindowLen_ = nRead;
    return pabyWindow_;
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
    if (!EntryInsideRecords(psSHP, iShape))
        return FailDamaged(psSHP, iShape, "its index entry points outside the .shp"), -1;
    const int64_t nRecLen = static_cast<int64_t>(psSHP->panRecSize[iShape]) + 8;
    const int64_t nOffset = psSHP->panRecOffset[iShape];
    unsigned char abyHead[kHeadBytes];
    const int64_t nHead = nRecLen < kHeadBytes ? nRecLen : kHeadBytes;
    if (nHead < 12)
        return FailDamaged(psSHP, iShape, "shorter than a record header and a shape type"), -1;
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
