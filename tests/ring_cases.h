// Polygons whose hole starts at the height of a vertex of its outer ring,
// the case where the inside test's half-open rule for edges that touch the
// test point's height decides.  Shared by the library's ring orientation
// tests and the tool's ring checks.
#ifndef SHPIO_RING_CASES_H
#define SHPIO_RING_CASES_H

#include <utility>
#include <vector>

namespace ringcases {

using Ring = std::vector<std::pair<double, double>>;

// The outer ring's shape: how its boundary runs, when it is clockwise,
// through its vertex at the height of the hole's first vertex (y = 6) on
// the hole's west side.  Every polygon also has a vertex at that height on
// its east side, the side that an eastward ray meets.
enum class EdgeAtHoleHeight {
    kRising,  // a 10 x 10 square with vertices at (0, 6) and (10, 6)
    kFalling, // a U open to the north, the hole in its east arm; the vertex
              // at (3, 6) is on the west arm's inner side, which runs south
};

struct HoleAtVertexHeight {
    bool bHoleFirst;         // the hole is ring 0, the outer ring ring 1
    bool bOuterClockwise;    // the outer ring as written
    EdgeAtHoleHeight eEdge;
};

// Every combination: ring order x outer orientation x edge direction.
inline std::vector<HoleAtVertexHeight> AllHoleAtVertexHeightCases() {
    std::vector<HoleAtVertexHeight> aCases;
    for (bool bHoleFirst : {false, true})
        for (bool bClockwise : {true, false})
            for (EdgeAtHoleHeight eEdge : {EdgeAtHoleHeight::kRising, EdgeAtHoleHeight::kFalling})
                aCases.push_back({bHoleFirst, bClockwise, eEdge});
    return aCases;
}

inline Ring Reversed(Ring ring) { return Ring(ring.rbegin(), ring.rend()); }

inline Ring OuterRing(const HoleAtVertexHeight &c) {
    const Ring square = {{0, 0}, {0, 6}, {0, 10}, {10, 10}, {10, 6}, {10, 0}, {0, 0}};
    const Ring u = {{0, 0}, {0, 10}, {3, 10}, {3, 6}, {3, 3}, {7, 3}, {7, 10}, {10, 10}, {10, 6}, {10, 0}, {0, 0}};
    const Ring &cw = c.eEdge == EdgeAtHoleHeight::kRising ? square : u;
    return c.bOuterClockwise ? cw : Reversed(cw);
}

// A clockwise diamond whose first vertex is its west corner, at y = 6.
inline Ring HoleRing(const HoleAtVertexHeight &c) {
    const double x = c.eEdge == EdgeAtHoleHeight::kRising ? 5 : 7.5;
    return {{x, 6}, {x + 1, 7}, {x + 2, 6}, {x + 1, 5}, {x, 6}};
}

// The rings in the case's order.
inline std::vector<Ring> Rings(const HoleAtVertexHeight &c) {
    if (c.bHoleFirst)
        return {HoleRing(c), OuterRing(c)};
    return {OuterRing(c), HoleRing(c)};
}

inline const char *Describe(const HoleAtVertexHeight &c) {
    static const char *const apszNames[8] = {
        "outer first, clockwise, rising",         "outer first, clockwise, falling",
        "outer first, counter-clockwise, rising", "outer first, counter-clockwise, falling",
        "hole first, clockwise, rising",          "hole first, clockwise, falling",
        "hole first, counter-clockwise, rising",  "hole first, counter-clockwise, falling",
    };
    const int i = (c.bHoleFirst ? 4 : 0) + (c.bOuterClockwise ? 0 : 2) + (c.eEdge == EdgeAtHoleHeight::kRising ? 0 : 1);
    return apszNames[i];
}

} // namespace ringcases

#endif
