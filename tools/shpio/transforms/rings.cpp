/*
 * Sorts a shape's parts into polygons, each an outer ring with its holes, from the grouping the
 * library computes, and throws ToolError when that fails.
 */
#include "transforms/rings.h"

#include <string>

#include "sources/layer.h"

namespace shpio_tool {

RingGrouping GroupRings(const SHPObject &obj) {
    RingGrouping g;
    const auto n = static_cast<size_t>(obj.nParts > 0 ? obj.nParts : 0);
    g.outerRing.resize(n);
    g.depth.resize(n);
    g.area2.resize(n);
    const int nPolygons = SHPGroupObjectRings(&obj, g.outerRing.data(), g.depth.data(), g.area2.data());
    if (nPolygons < 0)
        throw ToolError(std::string("cannot group the rings of shape ") + std::to_string(obj.nShapeId) + ": " +
                        SHPIOGetLastErrorMessage());
    g.polygons.reserve(static_cast<size_t>(nPolygons));
    std::vector<int> polygonOf(n, -1); // outer ring part -> polygon
    for (size_t p = 0; p < n; p++) {
        // An outer ring names itself: outerRing {1, 1, 2} gives two polygons, part 1 with hole 0
        // and part 2 without holes.
        if (g.outerRing[p] == static_cast<int>(p)) {
            polygonOf[p] = static_cast<int>(g.polygons.size());
            g.polygons.push_back(PolygonParts{static_cast<int>(p), {}});
        }
    }
    // A second pass, since a hole may come before its outer ring. Parts with a negative entry join
    // no polygon.
    for (size_t p = 0; p < n; p++) {
        const int o = g.outerRing[p];
        if (o >= 0 && o != static_cast<int>(p))
            g.polygons[static_cast<size_t>(polygonOf[static_cast<size_t>(o)])].holes.push_back(static_cast<int>(p));
    }
    return g;
}

} // namespace shpio_tool
