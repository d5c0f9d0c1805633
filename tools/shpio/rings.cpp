#include "rings.h"

#include <algorithm>
#include <cmath>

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

// Where the point lies relative to the ring (even-odd rule).
Where Locate(const SHPObject &obj, const Ring &ring, double px, double py) {
    const double *x = obj.padfX + ring.nStart;
    const double *y = obj.padfY + ring.nStart;
    bool bInside = false;
    for (int i = 0; i < ring.nCount; i++) {
        const int j = i + 1 < ring.nCount ? i + 1 : 0;
        const double x1 = x[i], y1 = y[i], x2 = x[j], y2 = y[j];
        // On the edge: collinear and within its box.
        const double cross = (x2 - x1) * (py - y1) - (y2 - y1) * (px - x1);
        if (cross == 0.0 && px >= std::min(x1, x2) && px <= std::max(x1, x2) && py >= std::min(y1, y2) &&
            py <= std::max(y1, y2))
            return Where::kOnBoundary;
        if ((y1 > py) != (y2 > py)) {
            const double xc = x1 + (py - y1) / (y2 - y1) * (x2 - x1);
            if (px < xc)
                bInside = !bInside;
        }
    }
    return bInside ? Where::kInside : Where::kOutside;
}

// Whether ring `inner` lies inside ring `outer`: its box lies within the
// other's, and its first vertex that is not on the other's boundary is
// inside.  Rings that share every vertex are not nested.
bool Contains(const SHPObject &obj, const Ring &outer, const Ring &inner) {
    if (inner.dfXMin < outer.dfXMin || inner.dfXMax > outer.dfXMax || inner.dfYMin < outer.dfYMin ||
        inner.dfYMax > outer.dfYMax)
        return false;
    for (int i = 0; i < inner.nCount; i++) {
        const Where w = Locate(obj, outer, obj.padfX[inner.nStart + i], obj.padfY[inner.nStart + i]);
        if (w != Where::kOnBoundary)
            return w == Where::kInside;
    }
    return false;
}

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
    auto consider = [&](int c, int r) {
        if (!Contains(obj, rings[c], rings[r]))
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
