// Whether a shape's geometry, not only its extent, meets a box.  A
// segment meets a box when their extents meet and the segment's line does
// not leave all four corners strictly on one side (the three axes that can
// separate them); a polygon meets it when a ring does, or when the box lies
// inside the polygon, which one corner tells by the even-odd rule.

#include "../reason.h"
#include "shpio.h"

namespace {

struct Box {
    double xmin, ymin, xmax, ymax;
};

bool PointIn(const Box &q, double x, double y) { return q.xmin <= x && x <= q.xmax && q.ymin <= y && y <= q.ymax; }

double Side(double ax, double ay, double bx, double by, double cx, double cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

bool SegmentMeets(const Box &q, double ax, double ay, double bx, double by) {
    if (PointIn(q, ax, ay) || PointIn(q, bx, by))
        return true;
    if ((ax < q.xmin && bx < q.xmin) || (ax > q.xmax && bx > q.xmax) || (ay < q.ymin && by < q.ymin) ||
        (ay > q.ymax && by > q.ymax))
        return false;
    const double s[4] = {Side(ax, ay, bx, by, q.xmin, q.ymin), Side(ax, ay, bx, by, q.xmax, q.ymin),
                         Side(ax, ay, bx, by, q.xmax, q.ymax), Side(ax, ay, bx, by, q.xmin, q.ymax)};
    const bool bAllAbove = s[0] > 0 && s[1] > 0 && s[2] > 0 && s[3] > 0;
    const bool bAllBelow = s[0] < 0 && s[1] < 0 && s[2] < 0 && s[3] < 0;
    return !bAllAbove && !bAllBelow;
}

// A run of vertices: a part, or a triangle of a multipatch.
struct Run {
    const int *panIndex; // vertex numbers, or null for nStart, nStart + 1, ...
    int nStart;
    int nCount;
    int At(int k) const { return panIndex ? panIndex[k] : nStart + k; }
};

// A path through the run's vertices meets the box (closed: back to the
// first vertex).
bool RunMeets(const SHPObject *o, const Box &q, const Run &r, bool bClosed) {
    const double *x = o->padfX, *y = o->padfY;
    if (r.nCount == 1)
        return PointIn(q, x[r.At(0)], y[r.At(0)]);
    for (int k = 0; k + 1 < r.nCount; k++)
        if (SegmentMeets(q, x[r.At(k)], y[r.At(k)], x[r.At(k + 1)], y[r.At(k + 1)]))
            return true;
    return bClosed && r.nCount > 2 &&
           SegmentMeets(q, x[r.At(r.nCount - 1)], y[r.At(r.nCount - 1)], x[r.At(0)], y[r.At(0)]);
}

// Whether the ray from (px, py) towards -x crosses the run's closed ring an
// odd number of times (the edge rule ring orientation uses: an edge counts
// when one end lies below py and the other at or above it).
bool CrossesOddly(const SHPObject *o, const Run &r, double px, double py) {
    const double *x = o->padfX, *y = o->padfY;
    bool bOdd = false;
    for (int k = 0; k < r.nCount; k++) {
        const int a = r.At(k), b = r.At(k + 1 < r.nCount ? k + 1 : 0);
        if ((y[a] < py && y[b] >= py) || (y[b] < py && y[a] >= py))
            bOdd ^= px > x[a] + (py - y[a]) / (y[b] - y[a]) * (x[b] - x[a]);
    }
    return bOdd;
}

// The vertex span of part p, clipped to the vertices.
Run PartRun(const SHPObject *o, int p) {
    if (o->nParts <= 0)
        return Run{nullptr, 0, o->nVertices};
    int nStart = o->panPartStart[p];
    int nEnd = p + 1 < o->nParts ? o->panPartStart[p + 1] : o->nVertices;
    nStart = nStart < 0 ? 0 : nStart > o->nVertices ? o->nVertices : nStart;
    nEnd = nEnd < nStart ? nStart : nEnd > o->nVertices ? o->nVertices : nEnd;
    return Run{nullptr, nStart, nEnd - nStart};
}

int PartCount(const SHPObject *o) { return o->nParts > 0 ? o->nParts : 1; }

// A polygon of the parts for which bTake says so: its rings meet the box,
// or one corner of the box lies inside it by the even-odd rule.
template <class Take> bool PolygonMeets(const SHPObject *o, const Box &q, Take &&bTake) {
    bool bInside = false;
    for (int p = 0; p < PartCount(o); p++) {
        if (!bTake(p))
            continue;
        const Run r = PartRun(o, p);
        if (r.nCount == 0)
            continue;
        if (RunMeets(o, q, r, true))
            return true;
        if (r.nCount > 2 && CrossesOddly(o, r, q.xmin, q.ymin))
            bInside = !bInside;
    }
    return bInside;
}

bool TriangleMeets(const SHPObject *o, const Box &q, int a, int b, int c) {
    const int an[3] = {a, b, c};
    const Run r{an, 0, 3};
    return RunMeets(o, q, r, true) || CrossesOddly(o, r, q.xmin, q.ymin);
}

// Triangle strips and fans by their triangles; the rings of a multipatch
// together as one polygon.
bool MultiPatchMeets(const SHPObject *o, const Box &q) {
    auto partType = [o](int p) { return o->nParts > 0 && o->panPartType ? o->panPartType[p] : SHPP_RING; };
    auto isTriangles = [&](int p) { return partType(p) == SHPP_TRIANGLESTRIP || partType(p) == SHPP_TRIANGLEFAN; };
    for (int p = 0; p < PartCount(o); p++) {
        if (!isTriangles(p))
            continue;
        const Run r = PartRun(o, p);
        for (int k = 0; k + 2 < r.nCount; k++) {
            const int a = partType(p) == SHPP_TRIANGLEFAN ? r.nStart : r.nStart + k;
            if (TriangleMeets(o, q, a, r.nStart + k + 1, r.nStart + k + 2))
                return true;
        }
        if (r.nCount > 0 && r.nCount < 3 && RunMeets(o, q, r, false))
            return true;
    }
    return PolygonMeets(o, q, [&](int p) { return !isTriangles(p); });
}

bool LinesMeet(const SHPObject *o, const Box &q) {
    for (int p = 0; p < PartCount(o); p++) {
        const Run r = PartRun(o, p);
        if (r.nCount > 0 && RunMeets(o, q, r, false))
            return true;
    }
    return false;
}

bool AnyPointIn(const SHPObject *o, const Box &q) {
    for (int i = 0; i < o->nVertices; i++)
        if (PointIn(q, o->padfX[i], o->padfY[i]))
            return true;
    return false;
}

bool HasParts(int t) {
    return t == SHPT_ARC || t == SHPT_ARCZ || t == SHPT_ARCM || t == SHPT_POLYGON || t == SHPT_POLYGONZ ||
           t == SHPT_POLYGONM || t == SHPT_MULTIPATCH;
}

} // namespace

int SHPObjectIntersectsBox(const SHPObject *psObject, const double *padfMinBound, const double *padfMaxBound) {
    if (psObject == nullptr || padfMinBound == nullptr || padfMaxBound == nullptr)
        return shpio::Fail(SHPIO_ERR_ARGUMENT, "SHPObjectIntersectsBox: a NULL argument"), -1;
    const Box q{padfMinBound[0], padfMinBound[1], padfMaxBound[0], padfMaxBound[1]};
    if (!(q.xmin <= q.xmax && q.ymin <= q.ymax))
        return shpio::Fail(SHPIO_ERR_ARGUMENT,
                           "SHPObjectIntersectsBox: the box %g,%g - %g,%g is no box (NaN, or a minimum above its "
                           "maximum)",
                           q.xmin, q.ymin, q.xmax, q.ymax),
               -1;
    const int t = psObject->nSHPType;
    if (t == SHPT_NULL || psObject->nVertices <= 0)
        return 0;
    if (psObject->padfX == nullptr || psObject->padfY == nullptr ||
        (HasParts(t) && psObject->nParts > 0 && psObject->panPartStart == nullptr))
        return shpio::Fail(SHPIO_ERR_ARGUMENT, "SHPObjectIntersectsBox: the object lacks its vertex or part arrays"),
               -1;
    switch (t) {
    case SHPT_POINT:
    case SHPT_POINTZ:
    case SHPT_POINTM:
    case SHPT_MULTIPOINT:
    case SHPT_MULTIPOINTZ:
    case SHPT_MULTIPOINTM:
        return AnyPointIn(psObject, q) ? 1 : 0;
    case SHPT_ARC:
    case SHPT_ARCZ:
    case SHPT_ARCM:
        return LinesMeet(psObject, q) ? 1 : 0;
    case SHPT_POLYGON:
    case SHPT_POLYGONZ:
    case SHPT_POLYGONM:
        return PolygonMeets(psObject, q, [](int) { return true; }) ? 1 : 0;
    case SHPT_MULTIPATCH:
        return MultiPatchMeets(psObject, q) ? 1 : 0;
    default:
        return 0;
    }
}
