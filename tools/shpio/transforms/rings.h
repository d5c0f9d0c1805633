// Polygon rings of a shape grouped as GeoJSON wants them: each outer ring
// with the holes that lie directly inside it.
#ifndef SHPIO_TOOL_RINGS_H
#define SHPIO_TOOL_RINGS_H

#include <shpio.h>

#include <vector>

namespace shpio_tool {

struct Ring {
    int iPart = 0;       // the part it comes from
    int nStart = 0;      // first vertex
    int nCount = 0;      // vertices
    double dfArea2 = 0;  // twice the signed area: > 0 counter-clockwise
    double dfXMin = 0, dfYMin = 0, dfXMax = 0, dfYMax = 0;
};

struct RingGroup {
    int iOuter = 0;          // index into the ring list
    std::vector<int> holes;  // indices into the ring list
};

// The ring of vertices [nStart, nStart + nCount) of the object.
Ring MakeRing(const SHPObject &obj, int nStart, int nCount);

// The object's parts as rings; empty parts are left out.
std::vector<Ring> PolygonRings(const SHPObject &obj);

// For each ring, the number of the other rings that contain it: its box
// lies within theirs and its first vertex off their boundary lies inside.
// Rings side by side cost little: a sweep over the boxes tests each ring
// only against the rings whose boxes overlap it in X.
// parent receives, for each ring, the smallest ring that contains it, or -1.
std::vector<int> RingDepths(const SHPObject &obj, const std::vector<Ring> &rings, std::vector<int> *parent);

// Group rings by containment: a ring inside an even number of the others
// (none included) is an outer ring, one inside an odd number is a hole of
// the innermost ring that contains it.  Groups come in the order of their
// outer rings, holes in the order of the parts.
std::vector<RingGroup> GroupRings(const SHPObject &obj, const std::vector<Ring> &rings);

} // namespace shpio_tool

#endif
