// Ring grouping: which rings are outer rings, which holes, and of what.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "shpio.h"
#include "test_util.h"

namespace {

using Ring = std::vector<std::pair<double, double>>;

// Rings laid out as a SHPObject lays them out.
struct Rings {
    // A ring ends where the next one starts and the last ends at x.size(), so two closed squares
    // give starts {0, 5} over ten vertices.
    std::vector<int> starts;
    std::vector<double> x, y;
    explicit Rings(const std::vector<Ring> &aRings) {
        for (const Ring &ring : aRings) {
            // The start has to be taken before the ring's own vertices are appended, while
            // x.size() is still the index its first vertex will get.
            starts.push_back(static_cast<int>(x.size()));
            for (auto [px, py] : ring) {
                x.push_back(px);
                y.push_back(py);
            }
        }
    }
    int nParts() const { return static_cast<int>(starts.size()); }
    int nVertices() const { return static_cast<int>(x.size()); }
};

// What one call of SHPGroupRings returned and wrote, with one entry per part in the order the
// parts were given.
struct Grouping {
    int nPolygons = 0;
    std::vector<int> outer, depth;
    std::vector<double> area2;
};

// Runs SHPGroupRings with its three outputs attached. They are filled with 99 beforehand, a value
// the tests do not expect, so an entry the call leaves unwritten fails a comparison instead of
// passing as 0 or -1.
Grouping Group(const Rings &r) {
    Grouping g;
    g.outer.assign(r.starts.size(), 99);
    g.depth.assign(r.starts.size(), 99);
    g.area2.assign(r.starts.size(), 99);
    g.nPolygons = SHPGroupRings(r.nParts(), r.starts.data(), r.nVertices(), r.x.data(), r.y.data(), g.outer.data(),
                                g.depth.data(), g.area2.data());
    return g;
}

// A closed ring of five vertices, the last repeating the first. Clockwise goes up the left side
// first, counter-clockwise along the bottom first; the winding decides the sign of the area and
// should not change the grouping.
Ring Square(double lo, double hi, bool bClockwise) {
    if (bClockwise)
        return {{lo, lo}, {lo, hi}, {hi, hi}, {hi, lo}, {lo, lo}};
    return {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}, {lo, lo}};
}

// Fixed to clockwise, for cases where only the position of the rings matters. It takes separate
// corners so that rings can share an edge or a corner.
Ring Box(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}}; }

// n vertices on a circle, clockwise, not closed.
Ring Circle(double cx, double cy, double r, int n) {
    Ring ring;
    for (int k = 0; k < n; k++) {
        // The negative angle makes the walk clockwise. The step stops one short of the full turn,
        // so the edge from the last vertex back to the first is left for the grouping to imply.
        const double a = -2 * M_PI * k / n;
        ring.emplace_back(cx + r * std::cos(a), cy + r * std::sin(a));
    }
    return ring;
}

// The expected outer and depth are listed in the order of the rings. A ring's outer is the index
// of the outer ring of its polygon, which is its own index if it is an outer ring itself; depth is
// the number of rings around it.
struct Case {
    const char *name;
    std::vector<Ring> rings;
    int nPolygons;
    std::vector<int> outer;
    std::vector<int> depth;
};

// Even depth makes a ring an outer ring. In the case with islands listed before their hole, ring 3
// surrounds ring 1, which surrounds rings 0 and 2: depths {2, 1, 2, 0}, so 0, 2 and 3 stand for
// themselves and ring 1 goes to ring 3. Odd depth alone does not make a hole with an owner: in the
// U-shaped case ring 2 has depth 1 but keeps its own index.
TEST(SHPGroupRings, GroupsRingsByContainment) {
    const std::vector<Case> cases = {
        {"one clockwise ring", {Square(0, 1, true)}, 1, {0}, {0}},
        {"one counter-clockwise ring", {Square(0, 1, false)}, 1, {0}, {0}},
        {"outer and hole, shapefile winding", {Square(0, 10, true), Square(2, 8, false)}, 1, {0, 0}, {0, 1}},
        {"outer and hole, any winding", {Square(0, 10, false), Square(2, 8, false)}, 1, {0, 0}, {0, 1}},
        {"hole listed first", {Square(2, 8, false), Square(0, 10, true)}, 1, {1, 1}, {1, 0}},
        {"two disjoint squares", {Square(0, 1, true), Square(5, 6, true)}, 2, {0, 1}, {0, 0}},
        {"island in a hole", {Square(0, 10, true), Square(2, 8, false), Square(4, 6, true)}, 2, {0, 0, 2}, {0, 1, 2}},
        {"islands in a hole, listed before it",
         {Square(1, 2, false), Square(0, 10, true), Square(5, 6, false), Square(-5, 20, true)},
         3,
         {0, 3, 2, 3},
         {2, 1, 2, 0}},
        // A hole sharing a corner and an edge with its outer ring: its
        // first vertices lie on the outer ring's boundary, the rest inside.
        {"hole touching the outer boundary", {Box(0, 0, 10, 10), Box(0, 0, 5, 5)}, 1, {0, 0}, {0, 1}},
        {"rings with the same vertices are not nested", {Square(0, 1, true), Square(0, 1, false)}, 2, {0, 1}, {0, 0}},
        {"side by side, sharing an edge", {Box(0, 0, 1, 1), Box(1, 0, 2, 1)}, 2, {0, 1}, {0, 0}},
        // The hole overlaps the notch of a U; the ring in the notch lies in
        // the hole only, whose rings overlap rather than nest: it stands as
        // a polygon of its own.
        {"a ring inside a hole only",
         {{{0, 0}, {0, 10}, {4, 10}, {4, 4}, {6, 4}, {6, 10}, {10, 10}, {10, 0}, {0, 0}},
          Box(1, 1, 9, 8),
          Box(4.5, 5, 5.5, 7)},
         2,
         {0, 0, 2},
         {0, 1, 1}},
        {"a hole inside the smaller of two nested outers",
         {Square(0, 100, true), Square(10, 90, false), Square(20, 80, true), Square(30, 70, false)},
         2,
         {0, 0, 2, 2},
         {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        const Rings r(c.rings);
        const Grouping g = Group(r);
        EXPECT_EQ(g.nPolygons, c.nPolygons) << c.name;
        EXPECT_EQ(g.outer, c.outer) << c.name;
        EXPECT_EQ(g.depth, c.depth) << c.name;
    }
}

// The sign is negative for clockwise: a clockwise square of side 2 gives -8, a counter-clockwise
// one of side 3 gives 18. The triangle is not closed, yet its area is 4 because the closing edge
// is implied. Points on one line give exactly 0.
TEST(SHPGroupRings, GivesTwiceTheSignedAreaOfEachRing) {
    const Rings r({Square(0, 2, true), Square(0, 3, false), {{0, 0}, {4, 0}, {4, 1}}, {{1, 1}, {2, 2}, {3, 3}}});
    const Grouping g = Group(r);
    EXPECT_EQ(g.area2, (std::vector<double>{-8, 18, 4, 0}));
}

TEST(SHPGroupRings, PartsThatAreNoRingsBelongToNoPolygon) {
    // The second and the fourth part are empty.
    Rings r({Square(0, 10, true), Square(2, 8, false)});
    // Four parts over ten vertices: part 1 runs from 5 to 5, and part 3 starts at 10, the vertex
    // count, so both hold nothing. The hole is now part 2 and must still find part 0.
    r.starts = {0, 5, 5, 10};
    const Grouping g = Group(r);
    EXPECT_EQ(g.nPolygons, 1);
    EXPECT_EQ(g.outer, (std::vector<int>{0, -1, 0, -1}));
    EXPECT_EQ(g.depth, (std::vector<int>{0, -1, 1, -1}));
    EXPECT_EQ(g.area2[1], 0.0);
    EXPECT_EQ(g.area2[3], 0.0);

    // A single part starting before the arrays, right at their end and past it. None has a vertex
    // to use, so the call succeeds with zero polygons rather than failing.
    for (const std::vector<int> &starts : {std::vector<int>{-3}, std::vector<int>{10}, std::vector<int>{12}}) {
        r.starts = starts;
        EXPECT_EQ(Group(r).nPolygons, 0);
        EXPECT_EQ(Group(r).outer[0], -1);
    }
    // With no parts and no vertices, null arrays are valid input and the answer is 0, not the -1
    // of a refused call.
    EXPECT_EQ(SHPGroupRings(0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(SHPGroupRings, ManyHolesInALargeRing) {
    // 400 vertices: the large ring's edges are looked up by strips.
    std::vector<Ring> rings = {Circle(0, 0, 100, 400)};
    for (int i = 0; i < 60; i++) {
        // Odd holes sit 50 from the centre and even ones 90. A hole reaches at most 2 * sqrt(2)
        // further, about 92.8, so it stays within the circle of radius 100, and neighbours are too
        // far apart to overlap.
        const double a = 2 * M_PI * i / 60, d = i % 2 ? 50 : 90;
        rings.push_back(Square(0, 2, false));
        for (auto &[px, py] : rings.back()) {
            px += d * std::cos(a);
            py += d * std::sin(a);
        }
    }
    rings.push_back(Square(200, 210, true)); // a second polygon, outside
    const Rings r(rings);
    const Grouping g = Group(r);
    // Ring 0 is the circle, 1 to 60 are the holes and 61 is the square outside, so the two
    // polygons are those of rings 0 and 61.
    EXPECT_EQ(g.nPolygons, 2);
    for (int p = 1; p <= 60; p++)
        EXPECT_EQ(g.outer[p], 0) << p;
    EXPECT_EQ(g.outer[61], 61);
}

TEST(SHPGroupRings, NaNCoordinatesNestNothing) {
    Ring bad = Square(2, 8, false);
    // Only the first vertex changes; its closing copy, bad[4], keeps its number, so the ring no
    // longer ends where it starts.
    bad[0].first = NAN;
    bad[2].second = NAN;
    const Rings r({Square(0, 10, true), bad, {{NAN, NAN}, {NAN, NAN}}});
    const Grouping g = Group(r);
    // How the NaN rings are grouped is left open. What is fixed is that they do not swallow the
    // sound square, which stays an outer ring.
    EXPECT_GE(g.nPolygons, 1);
    EXPECT_EQ(g.outer[0], 0);
}

TEST(SHPGroupRings, RefusesBadArgumentsWithAReason) {
    const Rings r({Square(0, 1, true)});
    int anOuter[1];
    struct Bad {
        int nParts;
        const int *starts;
        int nVertices;
        const double *x, *y;
    };
    // Each row spoils one argument and keeps the others valid for a five-vertex square, so the
    // refusal can only come from that argument.
    for (const Bad &b : {Bad{-1, r.starts.data(), 5, r.x.data(), r.y.data()},
                         Bad{1, r.starts.data(), -5, r.x.data(), r.y.data()},
                         Bad{1, nullptr, 5, r.x.data(), r.y.data()},
                         Bad{1, r.starts.data(), 5, nullptr, r.y.data()},
                         Bad{1, r.starts.data(), 5, r.x.data(), nullptr}}) {
        // Cleared for each row, or the error left by the row before would satisfy the check.
        SHPIOClearLastError();
        EXPECT_EQ(SHPGroupRings(b.nParts, b.starts, b.nVertices, b.x, b.y, anOuter, nullptr, nullptr), -1);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    SHPIOClearLastError();
    EXPECT_EQ(SHPGroupObjectRings(nullptr, anOuter, nullptr, nullptr), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

TEST(SHPGroupRings, OutOfMemoryFailsWithAReasonAndLeaksNothing) {
    std::vector<Ring> rings = {Circle(0, 0, 100, 200), Square(-10, 10, false), Square(20, 30, false)};
    const Rings r(rings);
    long nRuns = 0;
    // Run k makes the k-th allocation fail. The loop ends with the first run that needs fewer than
    // k allocations, since nothing failed there; nRuns counts the runs before it, as the break
    // skips the increment.
    for (long k = 1; k < 1000; k++, nRuns++) {
        std::vector<int> anOuter(3);
        SHPIOClearLastError();
        ShpioFailAllocationAt(k);
        const int n = SHPGroupRings(3, r.starts.data(), r.nVertices(), r.x.data(), r.y.data(), anOuter.data(),
                                    nullptr, nullptr);
        // Read before the failure point is set again, so that the count belongs to this run.
        const long nSeen = ShpioAllocationsSeen();
        ShpioFailAllocationAt(0);
        if (n < 0) {
            EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NO_MEMORY) << k;
        } else {
            // A strip index that cannot be had is no failure: the edges
            // are scanned instead, with the same answer.
            EXPECT_EQ(n, 1) << k;
            EXPECT_EQ(anOuter, (std::vector<int>{0, 0, 0})) << k;
            EXPECT_EQ(SHPIOGetLastError(), SHPIO_OK) << k;
        }
        if (nSeen < k)
            break;
    }
    EXPECT_GT(nRuns, 5);
}

// What SHPRewindObject calls a hole, the grouping calls one too: after a
// rewind, outer rings run clockwise and holes counter-clockwise.
TEST(SHPGroupRings, AgreesWithRewindAboutHoles) {
    std::mt19937 rng(7);
    for (int t = 0; t < 300; t++) {
        std::vector<Ring> rings;
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; i++) {
            // Squares around one of two centres far apart, of distinct
            // sizes: nested or disjoint, in any order and winding.
            const double c = rng() % 2 ? 100 : 0, h = 2 + 2 * static_cast<double>((i + t) % n);
            // Squares around one centre have distinct half sizes and so nest without touching:
            // with n = 3 and t = 1 they are 4, 6 and 2. The largest possible is 10, which keeps
            // the groups around 0 and 100 apart.
            rings.push_back(Square(c - h, c + h, rng() % 2 == 0));
        }
        Rings r(rings);
        SHPObject *ps = SHPCreateObject(SHPT_POLYGON, -1, r.nParts(), r.starts.data(), nullptr, r.nVertices(),
                                        r.x.data(), r.y.data(), nullptr, nullptr);
        ASSERT_NE(ps, nullptr);
        SHPRewindObject(nullptr, ps);
        std::vector<int> depth(static_cast<size_t>(n));
        std::vector<double> area2(static_cast<size_t>(n));
        // The grouping has to follow the rewind, because area2 must show the winding the rewind
        // left. Odd depth then has to go with a positive, counter-clockwise area. The list of
        // outer rings is not needed and is passed as null.
        ASSERT_GE(SHPGroupObjectRings(ps, nullptr, depth.data(), area2.data()), 1);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(depth[i] % 2 == 1, area2[i] > 0) << "case " << t << " ring " << i;
        SHPDestroyObject(ps);
    }
}

} // namespace
