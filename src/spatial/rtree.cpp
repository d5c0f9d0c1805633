// The packed R-tree: the records' extents sorted once along a Hilbert
// curve, then grouped sixteen to a node, level above level, in one array of
// boxes without pointers: the children of node j of a level are the nodes
// 16 j to 16 j + 15 of the level below.  Records close on the curve are
// close in the plane, so a box meets few nodes besides those that hold its
// answers, and a search costs O(log n + k).
//
// Hilbert order rather than the sort-tile-recursive kind: one sort by one
// 32-bit key (a radix sort, linear in the records), where the other sorts
// by x and then each slice by y, and it packs nodes as well for the boxes
// a map asks.  The built index is never changed, so searches need no lock.

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "../common.h"
#include "../reason.h"
#include "spatial.h"

using namespace shpio;
using namespace shpio::spatial;

namespace {

// ---------------------------------------------------------------------------
// Hilbert keys

// The curve's index of a cell of a square grid, four bits of each
// coordinate at a time.  A state is the turn the curve has taken so far: a
// swap of x and y, and a complement of both; each quadrant visited adds
// two bits to the key and may change the state.  kHilbertSteps[state][four
// bits of x, four of y] holds the eight key bits and the next state.
struct HilbertStep {
    uint8_t nKeyBits;
    uint8_t nState;
};

constexpr std::array<std::array<HilbertStep, 256>, 4> MakeHilbertSteps() {
    std::array<std::array<HilbertStep, 256>, 4> a{};
    for (int nState = 0; nState < 4; nState++) {
        for (int nChunk = 0; nChunk < 256; nChunk++) {
            int bSwap = nState & 1, bFlip = (nState >> 1) & 1;
            int nKey = 0;
            for (int b = 3; b >= 0; b--) {
                int rx = (nChunk >> (4 + b)) & 1;
                int ry = (nChunk >> b) & 1;
                if (bFlip) {
                    rx ^= 1;
                    ry ^= 1;
                }
                if (bSwap) {
                    const int t = rx;
                    rx = ry;
                    ry = t;
                }
                nKey = (nKey << 2) | ((3 * rx) ^ ry);
                if (ry == 0) {
                    bSwap ^= 1;
                    if (rx == 1)
                        bFlip ^= 1;
                }
            }
            a[nState][nChunk] = HilbertStep{static_cast<uint8_t>(nKey), static_cast<uint8_t>(bSwap | (bFlip << 1))};
        }
    }
    return a;
}

constexpr std::array<std::array<HilbertStep, 256>, 4> kHilbertSteps = MakeHilbertSteps();

} // namespace

namespace shpio::spatial {

uint32_t HilbertKey(uint32_t x, uint32_t y, int nOrder) {
    uint32_t nKey = 0;
    int nState = 0;
    for (int nShift = nOrder - 4; nShift >= 0; nShift -= 4) {
        const int nChunk = static_cast<int>((((x >> nShift) & 15) << 4) | ((y >> nShift) & 15));
        const HilbertStep s = kHilbertSteps[static_cast<size_t>(nState)][static_cast<size_t>(nChunk)];
        nKey = (nKey << 8) | s.nKeyBits;
        nState = s.nState;
    }
    return nKey;
}

} // namespace shpio::spatial

namespace {

// ---------------------------------------------------------------------------
// Sorting

// The range of the leaves' centres, gathered as they are read.
struct CentreRange {
    double adfMin[2] = {DBL_MAX, DBL_MAX};
    double adfMax[2] = {-DBL_MAX, -DBL_MAX};
};

// Stable LSD radix sort of a[0..n) by the bits [nLow, nLow + nBits) of each
// value, in passes of up to 8 bits (256 buckets stay in the cache, where
// more would scatter writes across it); tmp has room for n values.  Passes
// whose digit is the same for every value are skipped.  The result is in
// a.  False (reason set) when memory for the counts runs out.
template <class T> bool RadixSort(T *a, T *tmp, int64_t n, int nLow, int nBits) {
    constexpr int kMaxDigit = 8;
    const int nPasses = (nBits + kMaxDigit - 1) / kMaxDigit;
    const int nDigit = (nBits + nPasses - 1) / nPasses;
    const int64_t nBuckets = int64_t(1) << nDigit;
    const T nMask = static_cast<T>(nBuckets - 1);
    // On the heap: a thread's stack may be small.
    auto *panCount = static_cast<int64_t *>(MemCalloc(static_cast<size_t>(nPasses * nBuckets), sizeof(int64_t)));
    if (panCount == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "no memory to sort %lld values", static_cast<long long>(n));
    for (int64_t i = 0; i < n; i++)
        for (int p = 0; p < nPasses; p++)
            panCount[p * nBuckets + static_cast<int64_t>((a[i] >> (nLow + nDigit * p)) & nMask)]++;
    T *pSrc = a;
    T *pDst = tmp;
    for (int p = 0; p < nPasses; p++) {
        int64_t *panPass = panCount + p * nBuckets;
        if (std::any_of(panPass, panPass + nBuckets, [n](int64_t c) { return c == n; }))
            continue;
        int64_t nSum = 0;
        for (int64_t b = 0; b < nBuckets; b++) {
            const int64_t c = panPass[b];
            panPass[b] = nSum;
            nSum += c;
        }
        const int nShift = nLow + nDigit * p;
        for (int64_t i = 0; i < n; i++)
            pDst[panPass[static_cast<int64_t>((pSrc[i] >> nShift) & nMask)]++] = pSrc[i];
        std::swap(pSrc, pDst);
    }
    if (pSrc != a)
        std::memcpy(a, pSrc, static_cast<size_t>(n) * sizeof(T));
    MemFree(panCount);
    return true;
}

// The centre of a leaf's box along axis k, clamped to finite numbers so
// that infinite extents sort too (to an edge of the grid).
inline double Centre(const double *b, int k) {
    return std::clamp(b[k], -DBL_MAX, DBL_MAX) * 0.5 + std::clamp(b[k + 2], -DBL_MAX, DBL_MAX) * 0.5;
}

// Leaves are ordered on a 4096 x 4096 grid over their centres (a curve of
// order 12, 24-bit keys): finer cells than that would order them no better,
// and the keys sort in two passes.
constexpr int kGridOrder = 12;

// The order of the leaves along the Hilbert curve: a new block of n
// positions into the leaves as they are (n >= 2).  sRange holds the
// range of the leaves' centres.
uint32_t *HilbertOrder(const SHPSpatialIndex *psIndex, const CentreRange &sRange) {
    const int64_t n = psIndex->nEntries;
    const double *padfBox = psIndex->padfBoxes;
    constexpr double kLastCell = (1 << kGridOrder) - 1;
    double adfScale[2];
    for (int k = 0; k < 2; k++) {
        const double dfSpan = sRange.adfMax[k] - sRange.adfMin[k];
        adfScale[k] = std::isfinite(dfSpan) && dfSpan > 0 ? kLastCell / dfSpan : 0.0;
    }
    auto *panPair = static_cast<uint64_t *>(MemAlloc(static_cast<size_t>(n) * 2 * sizeof(uint64_t)));
    if (panPair == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "no memory to sort the extents of %lld records", static_cast<long long>(n));
        return nullptr;
    }
    for (int64_t i = 0; i < n; i++) {
        uint32_t anCell[2];
        for (int k = 0; k < 2; k++) {
            const double v = (Centre(padfBox + 4 * i, k) - sRange.adfMin[k]) * adfScale[k];
            anCell[k] = v >= kLastCell ? static_cast<uint32_t>(kLastCell) : v > 0 ? static_cast<uint32_t>(v) : 0u;
        }
        panPair[i] = (static_cast<uint64_t>(HilbertKey(anCell[0], anCell[1], kGridOrder)) << 32) |
                     static_cast<uint64_t>(i);
    }
    if (!RadixSort(panPair, panPair + n, n, 32, 2 * kGridOrder)) {
        MemFree(panPair);
        return nullptr;
    }
    // The positions, packed into the front of the same block: position i
    // lands on bytes that pairs before it held.
    auto *pabyOrder = reinterpret_cast<unsigned char *>(panPair);
    for (int64_t i = 0; i < n; i++) {
        const auto nPosition = static_cast<uint32_t>(panPair[i]);
        std::memcpy(pabyOrder + 4 * i, &nPosition, 4);
    }
    void *pShrunk = GrowBuffer(panPair, static_cast<size_t>(n) * sizeof(uint32_t));
    return static_cast<uint32_t *>(pShrunk != nullptr ? pShrunk : panPair);
}

// Ascending order for the k record numbers a search found.
bool SortFound(int *panFound, int64_t nFound) {
    if (nFound <= 2048) {
        std::sort(panFound, panFound + nFound);
        return true;
    }
    auto *panTmp = static_cast<int *>(MemAlloc(static_cast<size_t>(nFound) * sizeof(int)));
    if (panTmp == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "no memory to sort %lld records found", static_cast<long long>(nFound));
    const bool bSorted =
        RadixSort(reinterpret_cast<uint32_t *>(panFound), reinterpret_cast<uint32_t *>(panTmp), nFound, 0, 31);
    MemFree(panTmp);
    return bSorted;
}

// ---------------------------------------------------------------------------
// Searching

inline bool Meets(const double *b, const double *q) { return b[0] <= q[2] && q[0] <= b[2] && b[1] <= q[3] && q[1] <= b[3]; }

inline bool Holds(const double *q, const double *b) { return q[0] <= b[0] && b[2] <= q[2] && q[1] <= b[1] && b[3] <= q[3]; }

// The record numbers found so far, in a block that grows by doubling.
class Found {
  public:
    ~Found() { MemFree(pan_); }
    bool Reserve(int64_t nMore) {
        if (n_ + nMore <= nCap_)
            return true;
        int64_t nCap = nCap_ > 0 ? nCap_ : 64;
        while (nCap < n_ + nMore)
            nCap *= 2;
        auto *pan = static_cast<int *>(GrowBuffer(pan_, static_cast<size_t>(nCap) * sizeof(int)));
        if (pan == nullptr)
            return Fail(SHPIO_ERR_NO_MEMORY, "no memory for %lld records found", static_cast<long long>(nCap));
        pan_ = pan;
        nCap_ = nCap;
        return true;
    }
    bool Add(int iShape) {
        if (n_ == nCap_ && !Reserve(1))
            return false;
        pan_[n_++] = iShape;
        return true;
    }
    bool AddAll(const int *pan, int64_t n) {
        if (!Reserve(n))
            return false;
        std::memcpy(pan_ + n_, pan, static_cast<size_t>(n) * sizeof(int));
        n_ += n;
        return true;
    }
    int *Release(int64_t &n) {
        n = n_;
        int *pan = pan_;
        pan_ = nullptr;
        return pan;
    }
    int *Data() { return pan_; }
    int64_t Size() const { return n_; }

  private:
    int *pan_ = nullptr;
    int64_t n_ = 0;
    int64_t nCap_ = 0;
};

// The leaves below node j of level L: a run of the leaf array, since each
// node holds 16 nodes of the level below.
void LeavesBelow(const SHPSpatialIndex *psIndex, int L, int64_t j, int64_t &nFirst, int64_t &nEnd) {
    int64_t nSpan = 1;
    for (int l = 0; l < L; l++)
        nSpan *= kSpatialNodeSize;
    nFirst = j * nSpan;
    nEnd = std::min<int64_t>(nFirst + nSpan, psIndex->nEntries);
}

bool Search(const SHPSpatialIndex *psIndex, const double *q, Found &found) {
    if (psIndex->nLevels == 0)
        return true;
    struct Node {
        int L;
        int64_t j;
    };
    Node aStack[kSpatialMaxLevels * kSpatialNodeSize];
    int nStack = 0;
    const int nTop = psIndex->nLevels - 1;
    aStack[nStack++] = Node{nTop, 0};
    while (nStack > 0) {
        const Node node = aStack[--nStack];
        const double *b = psIndex->padfBoxes + 4 * (psIndex->anLevelStart[node.L] + node.j);
        if (!Meets(b, q))
            continue;
        if (node.L == 0 || Holds(q, b)) {
            int64_t nFirst, nEnd;
            LeavesBelow(psIndex, node.L, node.j, nFirst, nEnd);
            if (!found.AddAll(psIndex->panLeafShape + nFirst, nEnd - nFirst))
                return false;
            continue;
        }
        const int64_t nFirstChild = node.j * kSpatialNodeSize;
        const int64_t nEndChild = std::min<int64_t>(nFirstChild + kSpatialNodeSize, psIndex->anLevelCount[node.L - 1]);
        if (node.L == 1) {
            // Leaves are tested here, without a trip through the stack.
            const double *padfLeaf = psIndex->padfBoxes + 4 * nFirstChild;
            for (int64_t c = nFirstChild; c < nEndChild; c++, padfLeaf += 4)
                if (Meets(padfLeaf, q) && !found.Add(psIndex->panLeafShape[c]))
                    return false;
            continue;
        }
        // In reverse, so that they come off the stack in order.
        for (int64_t c = nEndChild - 1; c >= nFirstChild; c--)
            aStack[nStack++] = Node{node.L - 1, c};
    }
    return true;
}

bool IsQueryBox(const double *padfMin, const double *padfMax) {
    return padfMin[0] <= padfMax[0] && padfMin[1] <= padfMax[1];
}

} // namespace

// ---------------------------------------------------------------------------
// Building

namespace shpio::spatial {

void LayOutLevels(SHPSpatialIndex *psIndex) {
    psIndex->nLevels = 0;
    psIndex->nNodes = 0;
    int64_t nCount = psIndex->nEntries;
    if (nCount == 0)
        return;
    for (;;) {
        psIndex->anLevelStart[psIndex->nLevels] = psIndex->nNodes;
        psIndex->anLevelCount[psIndex->nLevels] = nCount;
        psIndex->nLevels++;
        psIndex->nNodes += nCount;
        if (nCount == 1)
            break;
        nCount = (nCount + kSpatialNodeSize - 1) / kSpatialNodeSize;
    }
}

void BuildUpperLevels(SHPSpatialIndex *psIndex) {
    for (int L = 1; L < psIndex->nLevels; L++) {
        const double *padfBelow = psIndex->padfBoxes + 4 * psIndex->anLevelStart[L - 1];
        double *padfLevel = psIndex->padfBoxes + 4 * psIndex->anLevelStart[L];
        const int64_t nBelow = psIndex->anLevelCount[L - 1];
        for (int64_t j = 0; j < psIndex->anLevelCount[L]; j++) {
            const int64_t nFirst = j * kSpatialNodeSize;
            const int64_t nEnd = std::min<int64_t>(nFirst + kSpatialNodeSize, nBelow);
            double b[4] = {padfBelow[4 * nFirst], padfBelow[4 * nFirst + 1], padfBelow[4 * nFirst + 2],
                           padfBelow[4 * nFirst + 3]};
            for (int64_t c = nFirst + 1; c < nEnd; c++) {
                const double *p = padfBelow + 4 * c;
                b[0] = std::min(b[0], p[0]);
                b[1] = std::min(b[1], p[1]);
                b[2] = std::max(b[2], p[2]);
                b[3] = std::max(b[3], p[3]);
            }
            std::memcpy(padfLevel + 4 * j, b, sizeof b);
        }
    }
}

void FreeIndex(SHPSpatialIndex *psIndex) {
    if (psIndex == nullptr)
        return;
    MemFree(psIndex->padfBoxes);
    MemFree(psIndex->panLeafShape);
    MemFree(psIndex->panUnreadable);
    psIndex->~SHPSpatialIndex();
    MemFree(psIndex);
}

SHPSpatialIndex *NewIndex() {
    void *p = MemAlloc(sizeof(SHPSpatialIndex));
    if (p == nullptr) {
        Fail(SHPIO_ERR_NO_MEMORY, "no memory for a spatial index");
        return nullptr;
    }
    return new (p) SHPSpatialIndex();
}

uint64_t IndexExtentChecksum(const SHPSpatialIndex *psIndex) {
    uint64_t nSum = 0;
    for (int64_t i = 0; i < psIndex->nEntries; i++)
        nSum += ExtentTerm(psIndex->panLeafShape[i], psIndex->padfBoxes + 4 * i);
    for (int i = 0; i < psIndex->nUnreadable; i++)
        nSum += UnreadableTerm(psIndex->panUnreadable[i]);
    return nSum;
}

namespace {

// Read every covered record's extent: the leaves in record order, and the
// damaged records.  False, reason set, when a read fails or memory runs
// out.
bool ReadLeaves(SHPFile *psSHP, SHPSpatialIndex *psIndex, CentreRange &sRange) {
    const int nCovered = psIndex->nRecords;
    const size_t nSlots = nCovered > 0 ? static_cast<size_t>(nCovered) : 1;
    psIndex->padfBoxes = static_cast<double *>(MemAlloc(nSlots * 4 * sizeof(double)));
    psIndex->panLeafShape = static_cast<int *>(MemAlloc(nSlots * sizeof(int)));
    if (psIndex->padfBoxes == nullptr || psIndex->panLeafShape == nullptr)
        return Fail(SHPIO_ERR_NO_MEMORY, "no memory for the extents of %d records", nCovered);
    HeadReader reader(psSHP);
    int nUnreadableCap = 0;
    for (int i = 0; i < nCovered; i++) {
        double *padfBox = psIndex->padfBoxes + 4 * static_cast<int64_t>(psIndex->nEntries);
        const char *pszDamage = nullptr;
        bool bIoFailed = false;
        const ExtentKind eKind = ReadExtentXY(reader, i, padfBox, pszDamage, bIoFailed);
        if (bIoFailed)
            return false;
        if (eKind == ExtentKind::kExtent) {
            psIndex->panLeafShape[psIndex->nEntries++] = i;
            for (int k = 0; k < 2; k++) {
                const double c = Centre(padfBox, k);
                sRange.adfMin[k] = std::min(sRange.adfMin[k], c);
                sRange.adfMax[k] = std::max(sRange.adfMax[k], c);
            }
        } else if (eKind == ExtentKind::kDamaged) {
            if (psIndex->nUnreadable == nUnreadableCap) {
                nUnreadableCap = nUnreadableCap > 0 ? 2 * nUnreadableCap : 16;
                auto *pan = static_cast<int *>(
                    GrowBuffer(psIndex->panUnreadable, static_cast<size_t>(nUnreadableCap) * sizeof(int)));
                if (pan == nullptr)
                    return Fail(SHPIO_ERR_NO_MEMORY, "no memory for the list of damaged records");
                psIndex->panUnreadable = pan;
            }
            psIndex->panUnreadable[psIndex->nUnreadable++] = i;
        }
    }
    return true;
}

// Lay the leaves out along the Hilbert curve in the tree's own block, with
// room for the levels above them, and fill those in.  The leaves are
// gathered, each read from where it was: independent reads that the
// processor overlaps, where moving them in place would chase one after
// another.
bool ArrangeTree(SHPSpatialIndex *psIndex, const CentreRange &sRange) {
    LayOutLevels(psIndex);
    const int64_t n = psIndex->nEntries;
    uint32_t *panOrder = n >= 2 ? HilbertOrder(psIndex, sRange) : nullptr;
    if (n >= 2 && panOrder == nullptr)
        return false;
    auto *padfTree = static_cast<double *>(
        MemAlloc(static_cast<size_t>(psIndex->nNodes > 0 ? psIndex->nNodes : 1) * 4 * sizeof(double)));
    auto *panShape = static_cast<int *>(MemAlloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(int)));
    if (padfTree == nullptr || panShape == nullptr) {
        MemFree(panOrder);
        MemFree(padfTree);
        MemFree(panShape);
        return Fail(SHPIO_ERR_NO_MEMORY, "no memory for the nodes of a spatial index");
    }
    constexpr int64_t kAhead = 16;
    for (int64_t k = 0; k < n; k++) {
        const int64_t nFrom = panOrder != nullptr ? panOrder[k] : k;
#if defined(__GNUC__)
        if (panOrder != nullptr && k + kAhead < n)
            __builtin_prefetch(psIndex->padfBoxes + 4 * static_cast<int64_t>(panOrder[k + kAhead]));
#endif
        std::memcpy(padfTree + 4 * k, psIndex->padfBoxes + 4 * nFrom, 4 * sizeof(double));
        panShape[k] = psIndex->panLeafShape[nFrom];
    }
    MemFree(panOrder);
    MemFree(psIndex->padfBoxes);
    MemFree(psIndex->panLeafShape);
    psIndex->padfBoxes = padfTree;
    psIndex->panLeafShape = panShape;
    BuildUpperLevels(psIndex);
    return true;
}

} // namespace

SHPSpatialIndex *MakeIndex(SHPFile *psSHP) {
    SHPSpatialIndex *psIndex = NewIndex();
    if (psIndex == nullptr)
        return nullptr;
    psIndex->nRecords = RecordsCovered(psSHP);
    LayerPrint sAfter;
    CentreRange sRange;
    if (!TakeLayerPrint(psSHP, psIndex->sPrint) || !ReadLeaves(psSHP, psIndex, sRange) ||
        !TakeLayerPrint(psSHP, sAfter, false) || !ArrangeTree(psIndex, sRange)) {
        FreeIndex(psIndex);
        return nullptr;
    }
    // The print describes the extents read only when nothing changed the
    // .shp meanwhile, and the layer on disk only when the handle has
    // nothing unsaved.
    psIndex->bPrintValid = !psSHP->bUpdated && SameFileState(psIndex->sPrint, sAfter);
#if defined(_WIN32)
    psIndex->bPrintValid = !psSHP->bUpdated && psIndex->sPrint.nShpSize == sAfter.nShpSize;
#endif
    return psIndex;
}

bool ExtentsStillMatch(SHPFile *psSHP, const SHPSpatialIndex *psIndex, bool &bFailedToRead) {
    bFailedToRead = false;
    HeadReader reader(psSHP);
    uint64_t nSum = 0;
    for (int i = 0; i < psIndex->nRecords; i++) {
        double adfBox[4];
        const char *pszDamage = nullptr;
        bool bIoFailed = false;
        const ExtentKind eKind = ReadExtentXY(reader, i, adfBox, pszDamage, bIoFailed);
        if (bIoFailed) {
            bFailedToRead = true;
            return false;
        }
        if (eKind == ExtentKind::kExtent)
            nSum += ExtentTerm(i, adfBox);
        else if (eKind == ExtentKind::kDamaged)
            nSum += UnreadableTerm(i);
    }
    return nSum == IndexExtentChecksum(psIndex);
}

} // namespace shpio::spatial

// ---------------------------------------------------------------------------
// Exported functions

SHPSpatialIndex *SHPCreateSpatialIndex(SHPHandle hSHP) {
    if (hSHP == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPCreateSpatialIndex: no handle");
        return nullptr;
    }
    return MakeIndex(hSHP);
}

int *SHPSearchSpatialIndex(const SHPSpatialIndex *psIndex, const double *padfMinBound, const double *padfMaxBound,
                           int *pnCount) {
    if (pnCount != nullptr)
        *pnCount = 0;
    if (psIndex == nullptr || padfMinBound == nullptr || padfMaxBound == nullptr || pnCount == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPSearchSpatialIndex: a NULL argument");
        return nullptr;
    }
    if (!IsQueryBox(padfMinBound, padfMaxBound)) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPSearchSpatialIndex: the box %g,%g - %g,%g is no box (NaN, or a minimum above "
             "its maximum)", padfMinBound[0], padfMinBound[1], padfMaxBound[0], padfMaxBound[1]);
        return nullptr;
    }
    const double q[4] = {padfMinBound[0], padfMinBound[1], padfMaxBound[0], padfMaxBound[1]};
    Found found;
    // A block even when nothing is found, so that NULL always means failure.
    if (!found.Reserve(1) || !Search(psIndex, q, found) || !SortFound(found.Data(), found.Size()))
        return nullptr;
    int64_t n = 0;
    int *panFound = found.Release(n);
    *pnCount = static_cast<int>(n);
    return panFound;
}

void SHPGetSpatialIndexInfo(const SHPSpatialIndex *psIndex, int *pnRecords, int *pnEntries, double *padfMinBound,
                            double *padfMaxBound, size_t *pnBytes, int *pbFromFile) {
    const bool bAny = psIndex != nullptr && psIndex->nLevels > 0;
    const double *padfRoot =
        bAny ? psIndex->padfBoxes + 4 * psIndex->anLevelStart[psIndex->nLevels - 1] : nullptr;
    for (int k = 0; k < 4; k++) {
        if (padfMinBound != nullptr)
            padfMinBound[k] = bAny && k < 2 ? padfRoot[k] : 0.0;
        if (padfMaxBound != nullptr)
            padfMaxBound[k] = bAny && k < 2 ? padfRoot[k + 2] : 0.0;
    }
    if (pnRecords != nullptr)
        *pnRecords = psIndex ? psIndex->nRecords : 0;
    if (pnEntries != nullptr)
        *pnEntries = psIndex ? psIndex->nEntries : 0;
    if (pnBytes != nullptr)
        *pnBytes = psIndex ? sizeof(SHPSpatialIndex) + static_cast<size_t>(psIndex->nNodes) * 4 * sizeof(double) +
                                 static_cast<size_t>(psIndex->nEntries + psIndex->nUnreadable) * sizeof(int)
                           : 0;
    if (pbFromFile != nullptr)
        *pbFromFile = psIndex && psIndex->bFromFile ? 1 : 0;
}

const int *SHPGetSpatialIndexUnreadable(const SHPSpatialIndex *psIndex, int *pnCount) {
    const int n = psIndex ? psIndex->nUnreadable : 0;
    if (pnCount != nullptr)
        *pnCount = n;
    return n > 0 ? psIndex->panUnreadable : nullptr;
}

const char *SHPGetSpatialIndexNote(const SHPSpatialIndex *psIndex) { return psIndex ? psIndex->szNote : ""; }

void SHPDestroySpatialIndex(SHPSpatialIndex *psIndex) { FreeIndex(psIndex); }
