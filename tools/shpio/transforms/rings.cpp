#include "transforms/rings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace shpio_tool {

Ring MakeRing(const SHPObject &obj, int nStart, int nCount) {
    Ring r;
    r.nStart = nStart;
    r.nCount = nCount;
    const double *x = obj.padfX + nStart;
    const double *y = obj.padfY + nStart;
    r.dfXMin = r.dfXMax = x[0];
    r.dfYMin = r.dfYMax = y[0];
    double dfSum = 0.0;
    for (int i = 0; i < nCount; i++) {
        const int j = i + 1 < nCount ? i + 1 : 0;
        dfSum += x[i] * y[j] - y[i] * x[j];
        r.dfXMin = std::min(r.dfXMin, x[i]);
        r.dfXMax = std::max(r.dfXMax, x[i]);
        r.dfYMin = std::min(r.dfYMin, y[i]);
        r.dfYMax = std::max(r.dfYMax, y[i]);
    }
    r.dfArea2 = dfSum;
    return r;
}

std::vector<Ring> PolygonRings(const SHPObject &obj) {
    std::vector<Ring> rings;
    for (int p = 0; p < obj.nParts; p++) {
        const int nStart = obj.panPartStart[p];
        const int nEnd = p + 1 < obj.nParts ? obj.panPartStart[p + 1] : obj.nVertices;
        if (nStart >= 0 && nEnd > nStart && nEnd <= obj.nVertices) {
            rings.push_back(MakeRing(obj, nStart, nEnd - nStart));
            rings.back().iPart = p;
        }
    }
    return rings;
}

namespace {

enum class Where { kOutside, kInside, kOnBoundary };

// One edge's part in a point test: the point lies on the edge, or the
// ray from the point towards +X crosses it (even-odd rule).
struct EdgeTest {
    bool bOnEdge = false;
    bool bCrosses = false;
};

EdgeTest TestEdge(double x1, double y1, double x2, double y2, double px, double py) {
    EdgeTest t;
    const double cross = (x2 - x1) * (py - y1) - (y2 - y1) * (px - x1);
    if (cross == 0.0 && px >= std::min(x1, x2) && px <= std::max(x1, x2) && py >= std::min(y1, y2) &&
        py <= std::max(y1, y2)) {
        t.bOnEdge = true;
        return t;
    }
    if ((y1 > py) != (y2 > py)) {
        const double xc = x1 + (py - y1) / (y2 - y1) * (x2 - x1);
        t.bCrosses = px < xc;
    }
    return t;
}

// Where the point lies relative to the ring, testing every edge.
Where LocateByScan(const SHPObject &obj, const Ring &ring, double px, double py) {
    const double *x = obj.padfX + ring.nStart;
    const double *y = obj.padfY + ring.nStart;
    bool bInside = false;
    for (int i = 0; i < ring.nCount; i++) {
        const int j = i + 1 < ring.nCount ? i + 1 : 0;
        const EdgeTest t = TestEdge(x[i], y[i], x[j], y[j], px, py);
        if (t.bOnEdge)
            return Where::kOnBoundary;
        bInside ^= t.bCrosses;
    }
    return bInside ? Where::kInside : Where::kOutside;
}

// The edges of a large ring filed by horizontal strips, so that a point
// test reads only the edges whose Y range reaches the point's strip: a
// large outer ring tested against many holes then costs little per hole.
class StripIndex {
  public:
    // False (and no index) for rings where strips would not help.
    bool Build(const SHPObject &obj, const Ring &ring) {
        const int n = ring.nCount;
        if (n < kMinVertices || !std::isfinite(ring.dfYMin) || !std::isfinite(ring.dfYMax) ||
            !(ring.dfYMax > ring.dfYMin))
            return false;
        const double *y = obj.padfY + ring.nStart;
        for (int i = 0; i < n; i++)
            if (!std::isfinite(y[i]))
                return false;
        y0_ = ring.dfYMin;
        strips_ = std::min(n / 4, 1 << 16);
        scale_ = strips_ / (ring.dfYMax - ring.dfYMin);
        // Two passes: count the edges of each strip, then file them.
        first_.assign(static_cast<size_t>(strips_) + 1, 0);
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
        edges_.resize(static_cast<size_t>(nEntries));
        std::vector<int> fill(first_.begin(), first_.end() - 1);
        for (int i = 0; i < n; i++) {
            const auto [s0, s1] = StripsOf(y[i], y[Next(i, n)]);
            for (int k = s0; k <= s1; k++)
                edges_[static_cast<size_t>(fill[static_cast<size_t>(k)]++)] = i;
        }
        return true;
    }

    Where Locate(const SHPObject &obj, const Ring &ring, double px, double py) const {
        if (!(py >= ring.dfYMin && py <= ring.dfYMax))
            return Where::kOutside; // no edge reaches it (and NaN lies nowhere)
        const int s = Strip(py);
        const double *x = obj.padfX + ring.nStart;
        const double *y = obj.padfY + ring.nStart;
        bool bInside = false;
        for (int k = first_[static_cast<size_t>(s)]; k < first_[static_cast<size_t>(s) + 1]; k++) {
            const int i = edges_[static_cast<size_t>(k)];
            const int j = Next(i, ring.nCount);
            const EdgeTest t = TestEdge(x[i], y[i], x[j], y[j], px, py);
            if (t.bOnEdge)
                return Where::kOnBoundary;
            bInside ^= t.bCrosses;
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
    std::vector<int> first_; // strip k's edges: edges_[first_[k] .. first_[k + 1])
    std::vector<int> edges_;
};

// Point tests against the rings of one shape, with strip indexes built for
// the large rings the first time they are tested.
class Locator {
  public:
    Locator(const SHPObject &obj, const std::vector<Ring> &rings)
        : obj_(obj), rings_(rings), state_(rings.size(), kUnbuilt), index_(rings.size()) {}

    Where Locate(int r, double px, double py) {
        if (state_[static_cast<size_t>(r)] == kUnbuilt)
            state_[static_cast<size_t>(r)] =
                index_[static_cast<size_t>(r)].Build(obj_, rings_[static_cast<size_t>(r)]) ? kIndexed : kScan;
        const Ring &ring = rings_[static_cast<size_t>(r)];
        return state_[static_cast<size_t>(r)] == kIndexed ? index_[static_cast<size_t>(r)].Locate(obj_, ring, px, py)
                                                          : LocateByScan(obj_, ring, px, py);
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
            const Where w = Locate(outer, obj_.padfX[in.nStart + i], obj_.padfY[in.nStart + i]);
            if (w != Where::kOnBoundary)
                return w == Where::kInside;
        }
        return false;
    }

  private:
    enum State : unsigned char { kUnbuilt, kIndexed, kScan };
    const SHPObject &obj_;
    const std::vector<Ring> &rings_;
    std::vector<State> state_;
    std::vector<StripIndex> index_;
};

} // namespace

std::vector<int> RingDepths(const SHPObject &obj, const std::vector<Ring> &rings, std::vector<int> *pParent) {
    const int n = static_cast<int>(rings.size());
    std::vector<int> depth(n, 0);
    std::vector<int> parent(n, -1);
    std::vector<double> parentArea(n, 0.0);
    // A ring can only contain rings whose boxes start at or after its own
    // left edge and end before its right edge, so the sweep from left to
    // right tests each ring only against the rings still open at its left
    // edge.  Box edges are the sweep keys; a NaN edge opens at once and
    // never closes, so every comparison is an ordinary one.
    std::vector<double> left(n), right(n);
    for (int r = 0; r < n; r++) {
        left[r] = std::isnan(rings[r].dfXMin) ? -HUGE_VAL : rings[r].dfXMin;
        right[r] = std::isnan(rings[r].dfXMax) ? HUGE_VAL : rings[r].dfXMax;
    }
    std::vector<int> order(n);
    for (int r = 0; r < n; r++)
        order[r] = r;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return left[a] < left[b]; });
    Locator locator(obj, rings);
    auto consider = [&](int c, int r) {
        if (!locator.Contains(c, r))
            return;
        depth[r]++;
        // The innermost container is the smallest that contains the ring.
        const double dfArea = std::fabs(rings[c].dfArea2);
        if (parent[r] < 0 || dfArea < parentArea[r]) {
            parent[r] = c;
            parentArea[r] = dfArea;
        }
    };
    std::vector<int> open; // rings whose boxes reach the sweep line
    for (size_t k = 0; k < order.size();) {
        // Rings with the same left edge may contain each other.
        const double dfX = left[order[k]];
        size_t kEnd = k + 1;
        while (kEnd < order.size() && left[order[kEnd]] == dfX)
            kEnd++;
        std::erase_if(open, [&](int c) { return right[c] < dfX; });
        for (size_t i = k; i < kEnd; i++) {
            const int r = order[i];
            for (const int c : open)
                consider(c, r);
            for (size_t j = k; j < kEnd; j++)
                if (j != i)
                    consider(order[j], r);
        }
        for (size_t i = k; i < kEnd; i++)
            open.push_back(order[i]);
        k = kEnd;
    }
    if (pParent != nullptr)
        *pParent = std::move(parent);
    return depth;
}

std::vector<RingGroup> GroupRings(const SHPObject &obj, const std::vector<Ring> &rings) {
    const int n = static_cast<int>(rings.size());
    std::vector<int> parent;
    const std::vector<int> depth = RingDepths(obj, rings, &parent);
    std::vector<RingGroup> groups;
    std::vector<int> groupOf(n, -1);
    for (int r = 0; r < n; r++) {
        if (depth[r] % 2 == 0) {
            groupOf[r] = static_cast<int>(groups.size());
            groups.push_back(RingGroup{r, {}});
        }
    }
    for (int r = 0; r < n; r++) {
        if (depth[r] % 2 == 1) {
            const int p = parent[r];
            // A hole whose container is itself a hole (rings that overlap
            // rather than nest) stands as a polygon of its own.
            if (p >= 0 && groupOf[p] >= 0) {
                groups[static_cast<size_t>(groupOf[p])].holes.push_back(r);
            } else {
                groupOf[r] = static_cast<int>(groups.size());
                groups.push_back(RingGroup{r, {}});
            }
        }
    }
    // Groups made from stray holes come last; put every group in the order
    // of its outer ring.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const RingGroup &a, const RingGroup &b) { return a.iOuter < b.iOuter; });
    return groups;
}

} // namespace shpio_tool
