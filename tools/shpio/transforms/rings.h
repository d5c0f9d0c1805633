// A polygon's rings as GeoJSON and WKT want them, from the library's ring
// grouping (SHPGroupObjectRings): each outer ring with its holes.
#ifndef SHPIO_TOOL_RINGS_H
#define SHPIO_TOOL_RINGS_H

#include <shpio.h>

#include <vector>

namespace shpio_tool {

struct PolygonParts {
    int iOuter = 0;         // part number of the outer ring
    std::vector<int> holes; // part numbers of its holes, in part order
};

struct RingGrouping {
    std::vector<int> outerRing; // per part, as SHPGroupRings gives them
    std::vector<int> depth;
    std::vector<double> area2;
    std::vector<PolygonParts> polygons; // in the order of their outer rings
};

// Groups the object's rings; throws ToolError when the library cannot.
RingGrouping GroupRings(const SHPObject &obj);

} // namespace shpio_tool

#endif
