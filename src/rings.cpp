// Polygon rings: their signed areas, their winding order (SHPRewindObject)
// and their grouping into polygons with holes (SHPGroupRings).
//
// Both the rewinding and the grouping decide whether a point lies inside a
// ring with the same edge rule (EdgeCrossesLeftOf), so that the two never
// disagree about a ring that is plainly inside another.  The grouping adds
// what rewinding does without: it skips vertices that lie on the other
// ring's boundary, and it compares each ring only with the rings whose
// boxes can hold it.

#include "shpio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "common.h"
#include "reason.h"

using namespace shpio;

namespace {

// ---------------------------------------------------------------------------
// Memory: the library is built without exceptions, so the grouping's
// arrays are plain blocks whose allocation is checked.

// A zero-filled array of n trivially copyable T, freed with the object.
template <class T> class Scratch {
  public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { MemFree(p_); }

    // False when memory runs out (the array is then empty).
    bool Allocate(size_t n) {
        MemFree(p_);
        p_ = static_cast<T *>(MemCalloc(n > 0 ? n : 1, sizeof(T)));
        return p_ != nullptr;
    }
    T &operator[](size_t i) { return p_[i]; }
    const T &operator[](size_t i) const { return p_[i]; }
    T *data() { return p_; }

  private:
    T *p_ = nullptr;
};

// ---------------------------------------------------------------------------
// The primitives every ring routine uses

// Vertex span of part r, when it is a well-formed, non-empty ring: a start
// inside the vertices and an end after it.
bool RingSpan(int nParts, const int *panPartStart, int nVertices, int r, int &nStart, int &nCount) {
    nStart = panPartStart[r];
    const int nEnd = r + 1 < nParts ? panPartStart[r + 1] : nVertices;
    if (nStart < 0 || nEnd <= nStart || nEnd > nVertices)
        return false;
    nCount = nEnd - nStart;
    return true;
}

// Twice the signed area of the ring of n vertices, closed back to its first
// vertex: positive when counter-clockwise.
double RingSignedArea(const double *x, const double *y, int n) {
    double dfSum = 0.0;
    for (int i = 0; i < n - 1; i++)
        dfSum += x[i] * y[i + 1] - y[i] * x[i + 1];
    const int l = n - 1;
    dfSum += x[l] * y[0] - y[l] * x[0];
    return dfSum;
}

// The even-odd edge rule: whether edge a-b crosses the horizontal line
// through (tx, ty) to the left of the point.  An edge counts when one end
// lies below ty and the other at or above it (so an edge touching ty only at
// its upper end counts, one touching it only at its lower end does not); a
// counting edge has two different ends in Y, so the division is safe.  Any
// comparison with a NaN is false: a NaN edge or point never counts.
inline bool EdgeCrossesLeftOf(double ax, double ay, double bx, double by, double tx, double ty) {
    if ((ay < ty && by >= ty) || (by < ty && ay >= ty)) {
        const double dfXC = ax + (ty - ay) / (by - ay) * (bx - ax);
        return tx > dfXC;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Winding order

// Whether (dfTX, dfTY) lies inside an odd number of the object's rings
// other than r.
bool PointIsInsideOtherRings(const SHPObject *psObject, int r, double dfTX, double dfTY) {
    const double *padfX = psObject->padfX;
    const double *padfY = psObject->padfY;
    bool bInner = false;
    for (int c = 0; c < psObject->nParts; c++) {
        int nStart, nCount;
        if (c == r || !RingSpan(psObject->nParts, psObject->panPartStart, psObject->nVertices, c, nStart, nCount))
            continue;
        for (int e = 0; e < nCount; e++) {
            const int a = nStart + e;
            const int b = e + 1 < nCount ? a + 1 : nStart;
            if (EdgeCrossesLeftOf(padfX[a], padfY[a], padfX[b], padfY[b], dfTX, dfTY))
                bInner = !bInner;
        }
    }
    return bInner;
}

void ReverseRing(SHPObject *psObject, int nStart, int nCount) {
    double *apadf[4] = {psObject->padfX, psObject->padfY, psObject->padfZ, psObject->padfM};
    for (double *padf : apadf) {
        if (padf != nullptr)
            std::reverse(padf + nStart, padf + nStart + nCount);
    }
}

bool IsPolygonType(int t) { return t == SHPT_POLYGON || t == SHPT_POLYGONZ || t == SHPT_POLYGONM; }

// ---------------------------------------------------------------------------
// Grouping

struct Ring {
    int nStart = 0;
    int nCount = 0;
    double dfArea2 = 0; // twice the signed area
    double dfXMin = 0, dfYMin = 0, dfXMax = 0, dfYMax = 0;
};

Ring MakeRing(const double *padfX, const double *padfY, int nStart, int nCount) {
    Ring r;
    r.nStart = nStart;
    r.nCount = nCount;
    const double *x = padfX + nStart;
    const double *y = padfY + nStart;
    r.dfXMin = r.dfXMax = x[0];
    r.dfYMin = r.dfYMax = y[0];
    for (int i = 1; i < nCount; i++) {
        r.dfXMin = std::min(r.dfXMin, x[i]);
        r.dfXMax = std::max(r.dfXMax, x[i]);
        r.dfYMin = std::min(r.dfYMin, y[i]);
        r.dfYMax = std::max(r.dfYMax, y[i]);
    }
    r.dfArea2 = RingSignedArea(x, y, nCount);
    return r;
}

enum class Where { kOutside, kInside, kOnBoundary };

// One edge's part in a point test: the point lies on the edge, or the edge
// flips the even-odd count.
struct EdgeTest {
    bool bOnEdge = false;
    bool bFlips = false;
};

EdgeTest TestEdge(double x1, double y1, double x2, double y2, double px, double py) {
    EdgeTest t;
    const double dfCross = (x2 - x1) * (py - y1) - (y2 - y1) * (px - x1);
    if (dfCross == 0.0 && px >= std::min(x1, x2) && px <= std::max(x1, x2) && py >= std::min(y1, y2) &&
        py <= std::max(y1, y2)) {
        t.bOnEdge = true;
        return t;
    }
    t.bFlips = EdgeCrossesLeftOf(x1, y1, x2, y2, px, py);
    return t;
}

struct Points {
    const double *x;
    const double *y;
};

// Where the point lies relative to the ring, testing every edge.
Where LocateByScan(Points pts, const Ring &ring, double px, double py) {
    const double *x = pts.x + ring.nStart;
    const double *y = pts.y + ring.nStart;
    bool bInside = false;
    for (int i = 0; i < ring.nCount; i++) {
        const int j = i + 1 < ring.nCount ? i + 1 : 0;
        const EdgeTest t = TestEdge(x[i], y[i], x[j], y[j], px, py);
        if (t.bOnEdge)
            return Where::kOnBoundary;
        bInside ^= t.bFlips;
    }
    return bInside ? Where::kInside : Where::kOutside;
}

// The edges of a large ring filed by horizontal strips, so that a point
// test reads only the edges whose Y range reaches the point's strip: a
// large outer ring tested against many holes then costs little per hole.
class StripIndex {
  public:
    // False (and no index) for rings where strips would not help, and when
    // memory for them runs out: scanning every edge gives the same answer.
    bool Build(Points pts, const Ring &ring) {
        const int n = ring.nCount;
        if (n < kMinVertices || !std::isfinite(ring.dfYMin) || !std::isfinite(ring.dfYMax) ||
            !(ring.dfYMax > ring.dfYMin))
            return false;
        const double *y = pts.y + ring.nStart;
        for (int i = 0; i < n; i++)
            if (!std::isfinite(y[i]))
                return false;
        y0_ = ring.dfYMin;
        strips_ = std::min(n / 4, 1 << 16);
        scale_ = strips_ / (ring.dfYMax - ring.dfYMin);
        // Two passes: count the edges of each strip, then file them.
        if (!first_.Allocate(static_cast<size_t>(strips_) + 1))
            return false;
        int64_t nEntries = 0;
        for (int i = 0; i < n; i++) {
            const auto [s0, s1] = StripsOf(y[i], y[Next(i, n)]);
            for (int k = s0; k <= s1; k++)
                first_[static_cast<size_t>(k) + 1]++;
            nEntries += s1 - s0 + 1;
            if (nEntries > int64_t{kMaxEntriesPerVertex} * n)
                return false; // tall zigzags: scanning is as good
        }
        for (int k = 0; k < strips_; k++)
            first_[static_cast<size_t>(k) + 1] += first_[static_cast<size_t>(k)];
        Scratch<int> fill;
        if (!edges_.Allocate(static_cast<size_t>(nEntries)) || !fill.Allocate(static_cast<size_t>(strips_)))
            return false;
        for (int k = 0; k < strips_; k++)
            fill[static_cast<size_t>(k)] = first_[static_cast<size_t>(k)];
        for (int i = 0; i < n; i++) {
            const auto [s0, s1] = StripsOf(y[i], y[Next(i, n)]);
            for (int k = s0; k <= s1; k++)
                edges_[static_cast<size_t>(fill[static_cast<size_t>(k)]++)] = i;
        }
        return true;
    }

    Where Locate(Points pts, const Ring &ring, double px, double py) const {
        if (!(py >= ring.dfYMin && py <= ring.dfYMax))
            return Where::kOutside; // no edge reaches it (and NaN lies nowhere)
        const int s = Strip(py);
        const double *x = pts.x + ring.nStart;
        const double *y = pts.y + ring.nStart;
        bool bInside = false;
        for (int k = first_[static_cast<size_t>(s)]; k < first_[static_cast<size_t>(s) + 1]; k++) {
            const int i = edges_[static_cast<size_t>(k)];
            const int j = Next(i, ring.nCount);
            const EdgeTest t = TestEdge(x[i], y[i], x[j], y[j], px, py);
            if (t.bOnEdge)
                return Where::kOnBoundary;
            bInside ^= t.bFlips;
        }
        return bInside ? Where::kInside : Where::kOutside;
    }

  private:
    static constexpr int kMinVertices = 64;
    static constexpr int kMaxEntriesPerVertex = 8;

    static int Next(int i, int n) { return i + 1 < n ? i + 1 : 0; }
    int Strip(double v) const {
        const double k = (v - y0_) * scale_;
        return k <= 0 ? 0 : k >= strips_ - 1 ? strips_ - 1 : static_cast<int>(k);
    }
    std::pair<int, int> StripsOf(double a, double b) const {
        return {Strip(std::min(a, b)), Strip(std::max(a, b))};
    }

    double y0_ = 0, scale_ = 0;
    int strips_ = 0;
    Scratch<int> first_; // strip k's edges: edges_[first_[k] .. first_[k + 1])
    Scratch<int> edges_;
};

// Point tests against the rings of one shape, with strip indexes built for
// the large rings the first time they are tested.
class Locator {
  public:
    Locator(Points pts, const Ring *pasRings, size_t nRings) : pts_(pts), rings_(pasRings), nRings_(nRings) {}
    Locator(const Locator &) = delete;
    Locator &operator=(const Locator &) = delete;
    ~Locator() {
        if (index_ != nullptr)
            for (size_t k = 0; k < nRings_; k++)
                index_[k].~StripIndex();
        MemFree(index_);
    }

    bool Allocate() {
        if (!state_.Allocate(nRings_))
            return false;
        const size_t nBytes = ArrayBytes(static_cast<int64_t>(nRings_ > 0 ? nRings_ : 1), sizeof(StripIndex));
        index_ = nBytes == 0 ? nullptr : static_cast<StripIndex *>(MemAlloc(nBytes));
        if (index_ == nullptr)
            return false;
        for (size_t k = 0; k < nRings_; k++)
            new (&index_[k]) StripIndex();
        return true;
    }

    Where Locate(int r, double px, double py) {
        const auto k = static_cast<size_t>(r);
        if (state_[k] == kUnbuilt)
            state_[k] = index_[k].Build(pts_, rings_[k]) ? kIndexed : kScan;
        return state_[k] == kIndexed ? index_[k].Locate(pts_, rings_[k], px, py)
                                     : LocateByScan(pts_, rings_[k], px, py);
    }

    // Whether ring `inner` lies inside ring `outer`: its box lies within
    // the other's, and its first vertex that is not on the other's
    // boundary is inside.  Rings that share every vertex are not nested.
    bool Contains(int outer, int inner) {
        const Ring &o = rings_[static_cast<size_t>(outer)];
        const Ring &in = rings_[static_cast<size_t>(inner)];
        if (in.dfXMin < o.dfXMin || in.dfXMax > o.dfXMax || in.dfYMin < o.dfYMin || in.dfYMax > o.dfYMax)
            return false;
        for (int i = 0; i < in.nCount; i++) {
            const Where w = Locate(outer, pts_.x[in.nStart + i], pts_.y[in.nStart + i]);
            if (w != Where::kOnBoundary)
                return w == Where::kInside;
        }
        return false;
    }

  private:
    enum State : unsigned char { kUnbuilt = 0, kIndexed, kScan };
    Points pts_;
    const Ring *rings_;
    size_t nRings_;
    Scratch<State> state_;
    StripIndex *index_ = nullptr;
};

// The rings of a shape and what the grouping learns of them.
struct RingTable {
    size_t n = 0;
    Scratch<Ring> rings;
    Scratch<int> part;   // ring -> its part
    Scratch<int> depth;  // other rings that contain it
    Scratch<int> parent; // smallest ring that contains it, or -1
    Scratch<int> outer;  // its polygon's outer ring

    bool Allocate(size_t nRings) {
        n = nRings;
        return rings.Allocate(n) && part.Allocate(n) && depth.Allocate(n) && parent.Allocate(n) &&
               outer.Allocate(n);
    }
};

// Fill depth and parent.  False when memory runs out.
bool RingDepths(Points pts, RingTable &t) {
    const size_t n = t.n;
    Scratch<double> parentArea, left, right;
    Scratch<int> order, open;
    Locator locator(pts, t.rings.data(), n);
    if (!parentArea.Allocate(n) || !left.Allocate(n) || !right.Allocate(n) || !order.Allocate(n) ||
        !open.Allocate(n) || !locator.Allocate())
        return false;
    // A ring can only contain rings whose boxes start at or after its own
    // left edge and end before its right edge, so the sweep from left to
    // right tests each ring only against the rings still open at its left
    // edge.  Box edges are the sweep keys; a NaN edge opens at once and
    // never closes, so every comparison is an ordinary one.
    for (size_t k = 0; k < n; k++) {
        left[k] = std::isnan(t.rings[k].dfXMin) ? -HUGE_VAL : t.rings[k].dfXMin;
        right[k] = std::isnan(t.rings[k].dfXMax) ? HUGE_VAL : t.rings[k].dfXMax;
        order[k] = static_cast<int>(k);
        t.depth[k] = 0;
        t.parent[k] = -1;
    }
    // By left edge, rings with the same left edge in part order.
    std::sort(order.data(), order.data() + n, [&](int a, int b) {
        const double la = left[static_cast<size_t>(a)], lb = left[static_cast<size_t>(b)];
        return la < lb || (la == lb && a < b);
    });
    auto consider = [&](int c, int r) {
        if (!locator.Contains(c, r))
            return;
        const auto k = static_cast<size_t>(r);
        t.depth[k]++;
        // The innermost container is the smallest that contains the ring.
        const double dfArea = std::fabs(t.rings[static_cast<size_t>(c)].dfArea2);
        if (t.parent[k] < 0 || dfArea < parentArea[k]) {
            t.parent[k] = c;
            parentArea[k] = dfArea;
        }
    };
    size_t nOpen = 0; // open[0 .. nOpen): rings whose boxes reach the sweep line
    for (size_t k = 0; k < n;) {
        // Rings with the same left edge may contain each other.
        const double dfX = left[static_cast<size_t>(order[k])];
        size_t kEnd = k + 1;
        while (kEnd < n && left[static_cast<size_t>(order[kEnd])] == dfX)
            kEnd++;
        size_t nKept = 0;
        for (size_t i = 0; i < nOpen; i++)
            if (!(right[static_cast<size_t>(open[i])] < dfX))
                open[nKept++] = open[i];
        nOpen = nKept;
        for (size_t i = k; i < kEnd; i++) {
            const int r = order[i];
            for (size_t j = 0; j < nOpen; j++)
                consider(open[j], r);
            for (size_t j = k; j < kEnd; j++)
                if (j != i)
                    consider(order[j], r);
        }
        for (size_t i = k; i < kEnd; i++)
            open[nOpen++] = order[i];
        k = kEnd;
    }
    return true;
}

// A ring inside an even number of the others is an outer ring; one inside
// an odd number is a hole of the innermost ring containing it.  When that
// ring is not an outer ring (rings that overlap rather than nest), the hole
// stands as a polygon of its own, and takes the holes of later parts that
// lie innermost inside it.  Returns the number of polygons.
int AssignOuterRings(RingTable &t) {
    int nPolygons = 0;
    for (size_t r = 0; r < t.n; r++) {
        t.outer[r] = -1;
        if (t.depth[r] % 2 == 0) {
            t.outer[r] = static_cast<int>(r);
            nPolygons++;
        }
    }
    for (size_t r = 0; r < t.n; r++) {
        if (t.depth[r] % 2 == 0)
            continue;
        const int p = t.parent[r];
        if (p >= 0 && t.outer[static_cast<size_t>(p)] == p) {
            t.outer[r] = p;
        } else {
            t.outer[r] = static_cast<int>(r);
            nPolygons++;
        }
    }
    return nPolygons;
}

// The grouping proper: -1 when memory runs out, else the number of
// polygons.
int Group(int nParts, const int *panPartStart, int nVertices, const double *padfX, const double *padfY,
          int *panOuterRing, int *panDepth, double *padfArea2) {
    size_t n = 0;
    for (int p = 0; p < nParts; p++) {
        int nStart, nCount;
        n += RingSpan(nParts, panPartStart, nVertices, p, nStart, nCount) ? 1 : 0;
    }
    RingTable t;
    if (!t.Allocate(n))
        return -1;
    size_t r = 0;
    for (int p = 0; p < nParts; p++) {
        int nStart, nCount;
        if (RingSpan(nParts, panPartStart, nVertices, p, nStart, nCount)) {
            t.rings[r] = MakeRing(padfX, padfY, nStart, nCount);
            t.part[r++] = p;
        }
    }
    if (!RingDepths(Points{padfX, padfY}, t))
        return -1;
    const int nPolygons = AssignOuterRings(t);
    for (int p = 0; p < nParts; p++) {
        if (panOuterRing != nullptr)
            panOuterRing[p] = -1;
        if (panDepth != nullptr)
            panDepth[p] = -1;
        if (padfArea2 != nullptr)
            padfArea2[p] = 0.0;
    }
    for (r = 0; r < n; r++) {
        const int p = t.part[r];
        if (panOuterRing != nullptr)
            panOuterRing[p] = t.part[static_cast<size_t>(t.outer[r])];
        if (panDepth != nullptr)
            panDepth[p] = t.depth[r];
        if (padfArea2 != nullptr)
            padfArea2[p] = t.rings[r].dfArea2;
    }
    return nPolygons;
}

} // namespace

// ===========================================================================
// Exported functions

int SHPRewindObject(SHPHandle /*hSHP*/, SHPObject *psObject) {
    if (psObject == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "SHPRewindObject: the shape is NULL");
        return 0;
    }
    if (!IsPolygonType(psObject->nSHPType) || psObject->nParts <= 0 ||
        psObject->panPartStart == nullptr || psObject->padfX == nullptr || psObject->padfY == nullptr)
        return 0;
    int nReversed = 0;
    for (int r = 0; r < psObject->nParts; r++) {
        int nStart, nCount;
        if (!RingSpan(psObject->nParts, psObject->panPartStart, psObject->nVertices, r, nStart, nCount))
            continue;
        const bool bInner =
            PointIsInsideOtherRings(psObject, r, psObject->padfX[nStart], psObject->padfY[nStart]);
        const double dfArea = RingSignedArea(psObject->padfX + nStart, psObject->padfY + nStart, nCount);
        if ((dfArea < 0.0 && bInner) || (dfArea > 0.0 && !bInner)) {
            ReverseRing(psObject, nStart, nCount);
            nReversed++;
        }
    }
    return nReversed;
}

int SHPGroupRings(int nParts, const int *panPartStart, int nVertices, const double *padfX, const double *padfY,
                  int *panOuterRing, int *panDepth, double *padfArea2) {
    if (nParts < 0 || nVertices < 0) {
        Fail(SHPIO_ERR_ARGUMENT, "ring grouping: negative count (%d parts, %d vertices)", nParts, nVertices);
        return -1;
    }
    if (nParts > 0 && panPartStart == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "ring grouping: %d parts but no part starts", nParts);
        return -1;
    }
    if (nVertices > 0 && (padfX == nullptr || padfY == nullptr)) {
        Fail(SHPIO_ERR_ARGUMENT, "ring grouping: %d vertices but no X or Y array", nVertices);
        return -1;
    }
    // One ring, the common case, needs no containment test and no memory.
    if (nParts == 1) {
        int nStart, nCount;
        const bool bRing = RingSpan(1, panPartStart, nVertices, 0, nStart, nCount);
        if (panOuterRing != nullptr)
            panOuterRing[0] = bRing ? 0 : -1;
        if (panDepth != nullptr)
            panDepth[0] = bRing ? 0 : -1;
        if (padfArea2 != nullptr)
            padfArea2[0] = bRing ? RingSignedArea(padfX + nStart, padfY + nStart, nCount) : 0.0;
        return bRing ? 1 : 0;
    }
    const int nPolygons = Group(nParts, panPartStart, nVertices, padfX, padfY, panOuterRing, panDepth, padfArea2);
    if (nPolygons < 0)
        Fail(SHPIO_ERR_NO_MEMORY, "ring grouping: out of memory for %d rings", nParts);
    return nPolygons;
}

int SHPGroupObjectRings(const SHPObject *psObject, int *panOuterRing, int *panDepth, double *padfArea2) {
    if (psObject == nullptr) {
        Fail(SHPIO_ERR_ARGUMENT, "ring grouping: no object");
        return -1;
    }
    return SHPGroupRings(psObject->nParts, psObject->panPartStart, psObject->nVertices, psObject->padfX,
                         psObject->padfY, panOuterRing, panDepth, padfArea2);
}
