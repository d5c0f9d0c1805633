// Ring orientation: outer rings clockwise, holes counter-clockwise.
#include <vector>

#include "ring_cases.h"
#include "shpio.h"
#include "test_util.h"

namespace {

using Ring = std::vector<std::pair<double, double>>;

// A polygon object made of the given rings, each listed as written.
SHPObject *MakePolygon(const std::vector<Ring> &aRings, int nType = SHPT_POLYGON) {
    std::vector<double> adfX, adfY, adfZ;
    std::vector<int> anStarts;
    for (const Ring &ring : aRings) {
        anStarts.push_back(static_cast<int>(adfX.size()));
        for (auto [x, y] : ring) {
            adfX.push_back(x);
            adfY.push_back(y);
            adfZ.push_back(static_cast<double>(adfZ.size()));
        }
    }
    return SHPCreateObject(nType, -1, static_cast<int>(aRings.size()), anStarts.data(), nullptr,
                           static_cast<int>(adfX.size()), adfX.data(), adfY.data(), adfZ.data(), adfZ.data());
}

Ring Square(double lo, double hi, bool bClockwise) {
    if (bClockwise)
        return {{lo, lo}, {lo, hi}, {hi, hi}, {hi, lo}, {lo, lo}};
    return {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}, {lo, lo}};
}

// Vertex k of the object as a pair.
std::pair<double, double> Vertex(const SHPObject *ps, int k) { return {ps->padfX[k], ps->padfY[k]}; }

TEST(SHPRewindObject, LeavesNonPolygonTypesAlone) {
    for (int nType : {SHPT_ARC, SHPT_MULTIPATCH, SHPT_POINT, SHPT_MULTIPOINT}) {
        SHPObject *ps = MakePolygon({Square(0, 1, false)}, nType);
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(SHPRewindObject(nullptr, ps), 0) << SHPTypeName(nType);
        EXPECT_EQ(Vertex(ps, 1), std::make_pair(1.0, 0.0));
        SHPDestroyObject(ps);
    }
    EXPECT_EQ(SHPRewindObject(nullptr, nullptr), 0);
}

TEST(SHPRewindObject, ReversesCounterClockwiseOuterRing) {
    SHPObject *psCW = MakePolygon({Square(0, 1, true)});
    EXPECT_EQ(SHPRewindObject(nullptr, psCW), 0);
    SHPDestroyObject(psCW);

    SHPObject *ps = MakePolygon({Square(0, 1, false)});
    EXPECT_EQ(SHPRewindObject(nullptr, ps), 1);
    const Ring expected = Square(0, 1, true);
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(Vertex(ps, k), expected[k]) << k;
    SHPDestroyObject(ps);
}

TEST(SHPRewindObject, JudgesHolesByParityOfContainingRings) {
    // Outer and hole both clockwise: only the hole turns.
    SHPObject *ps = MakePolygon({Square(0, 10, true), Square(2, 8, true)});
    EXPECT_EQ(SHPRewindObject(nullptr, ps), 1);
    EXPECT_EQ(Vertex(ps, 1), std::make_pair(0.0, 10.0));
    EXPECT_EQ(Vertex(ps, 6), std::make_pair(8.0, 2.0));
    SHPDestroyObject(ps);

    // An island inside a hole counts as outer and stays clockwise.
    ps = MakePolygon({Square(0, 10, true), Square(2, 8, true), Square(4, 6, true)});
    EXPECT_EQ(SHPRewindObject(nullptr, ps), 1);
    EXPECT_EQ(Vertex(ps, 6), std::make_pair(8.0, 2.0));
    EXPECT_EQ(Vertex(ps, 11), std::make_pair(4.0, 6.0));
    SHPDestroyObject(ps);

    ps = MakePolygon({Square(0, 1, false), Square(5, 6, false)});
    EXPECT_EQ(SHPRewindObject(nullptr, ps), 2);
    SHPDestroyObject(ps);
}

TEST(SHPRewindObject, NeverReversesAZeroAreaRing) {
    SHPObject *ps = MakePolygon({{{0, 0}, {1, 1}, {2, 2}, {0, 0}}});
    EXPECT_EQ(SHPRewindObject(nullptr, ps), 0);
    SHPDestroyObject(ps);

    // Nor when it lies inside another ring, where it would count as a hole.
    ps = MakePolygon({Square(0, 10, true), {{2, 2}, {3, 3}, {4, 4}, {2, 2}}});
    EXPECT_EQ(SHPRewindObject(nullptr, ps), 0);
    SHPDestroyObject(ps);
}

TEST(SHPRewindObject, CarriesZAndMWithTheVertices) {
    SHPObject *ps = MakePolygon({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, SHPT_POLYGONZ);
    ASSERT_EQ(SHPRewindObject(nullptr, ps), 1);
    const double adfExpected[] = {3, 2, 1, 0};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(ps->padfZ[k], adfExpected[k]);
        EXPECT_EQ(ps->padfM[k], adfExpected[k]);
    }
    EXPECT_EQ(Vertex(ps, 0), std::make_pair(0.0, 1.0));
    SHPDestroyObject(ps);
}

TEST(SHPRewindObject, CountsEdgesByTheHalfOpenRule) {
    // The triangle's first vertex (12, 4) lies at the height of the outer
    // ring's vertex (10, 4), right of the outer ring.  Of the two edges that
    // meet there, only the one touching y = 4 at its upper end counts, so the
    // point crosses the outer ring twice (x = 0 and x = 10) and is outside:
    // the counter-clockwise triangle is an outer ring and is turned.  Counting
    // both edges, or neither, would make it a hole and leave it.
    SHPObject *ps = MakePolygon({{{0, 0}, {0, 10}, {10, 10}, {10, 4}, {10, 0}, {0, 0}},
                                 {{12, 4}, {11, 5}, {11, 3}, {12, 4}}});
    EXPECT_EQ(SHPRewindObject(nullptr, ps), 1);
    EXPECT_EQ(Vertex(ps, 7), std::make_pair(11.0, 3.0));
    SHPDestroyObject(ps);
}

// Twice the signed area of part r: positive when counter-clockwise.
double PartArea(const SHPObject *ps, int r) {
    const int nStart = ps->panPartStart[r];
    const int nEnd = r + 1 < ps->nParts ? ps->panPartStart[r + 1] : ps->nVertices;
    double dfSum = 0;
    for (int i = nStart; i < nEnd; i++) {
        const int j = i + 1 < nEnd ? i + 1 : nStart;
        dfSum += ps->padfX[i] * ps->padfY[j] - ps->padfY[i] * ps->padfX[j];
    }
    return dfSum;
}

// A hole whose first vertex lies at the height of a vertex of its outer
// ring, the edge below that vertex running up or down by the time the hole
// is examined: the outer ring written either way, examined before the hole
// (and so already turned clockwise) or after it.  The hole is written
// clockwise, so both a hole taken for an outer ring and an outer ring
// taken for a hole end up wound wrongly.
TEST(SHPRewindObject, FindsTheHoleAtTheHeightOfAVertexOfItsOuterRing) {
    for (const ringcases::HoleAtVertexHeight &c : ringcases::AllHoleAtVertexHeightCases()) {
        SCOPED_TRACE(ringcases::Describe(c));
        SHPObject *ps = MakePolygon(ringcases::Rings(c));
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(SHPRewindObject(nullptr, ps), c.bOuterClockwise ? 1 : 2);
        const int iOuter = c.bHoleFirst ? 1 : 0;
        EXPECT_LT(PartArea(ps, iOuter), 0) << "the outer ring runs clockwise";
        EXPECT_GT(PartArea(ps, 1 - iOuter), 0) << "the hole runs counter-clockwise";
        SHPDestroyObject(ps);
    }
}

TEST(SHPRewindObject, SkipsMalformedRingsWithoutLeavingTheArrays) {
    SHPObject *ps = MakePolygon({Square(0, 1, false), Square(5, 6, false)});
    ASSERT_NE(ps, nullptr);
    const int anCases[][2] = {{0, 0}, {0, 99}, {-3, 5}, {7, 2}, {10, 10}};
    for (const auto &starts : anCases) {
        ps->panPartStart[0] = starts[0];
        ps->panPartStart[1] = starts[1];
        SHPRewindObject(nullptr, ps); // AddressSanitizer guards the arrays
    }
    SHPDestroyObject(ps);

    ps = MakePolygon({Square(0, 1, false), Square(5, 6, false)});
    ps->panPartStart[1] = 10; // an empty last ring is skipped
    EXPECT_EQ(SHPRewindObject(nullptr, ps), 1);
    SHPDestroyObject(ps);
}

} // namespace
