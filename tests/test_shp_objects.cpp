// Shapes in memory: construction rules, extents and type names.
#include <cmath>
#include <cstring>

#include "common.h"
#include "shpio.h"
#include "test_util.h"

using namespace shpio;

namespace {

// Covers the three ways a part list comes about: a default single part, starts without types, and
// starts with types. The one coordinate ramp of eight vertices serves all three.
TEST(SHPCreateObject, MultiPartTypesAlwaysGetAPartList) {
    const double adfX[] = {0, 1, 2, 3, 4, 5, 6, 7};
    const double adfY[] = {0, 1, 2, 3, 4, 5, 6, 7};

    // A part count of 0 with null part arrays is valid for a polygon: the object gets one part
    // that starts at vertex 0 and has type ring. The vertex count of 4 takes just the first half
    // of the coordinates.
    SHPObject *psNoParts = SHPCreateObject(SHPT_POLYGON, 7, 0, nullptr, nullptr, 4, adfX, adfY, nullptr, nullptr);
    ASSERT_NE(psNoParts, nullptr);
    EXPECT_EQ(psNoParts->nShapeId, 7);
    ASSERT_EQ(psNoParts->nParts, 1);
    EXPECT_EQ(psNoParts->panPartStart[0], 0);
    EXPECT_EQ(psNoParts->panPartType[0], SHPP_RING);
    SHPDestroyObject(psNoParts);

    // Starts 0 and 5 over eight vertices give the parts 0 to 4 and 5 to 7. With a null type array
    // both parts become rings.
    const int anStarts[] = {0, 5};
    SHPObject *psTwo = SHPCreateObject(SHPT_POLYGON, -1, 2, anStarts, nullptr, 8, adfX, adfY, nullptr, nullptr);
    ASSERT_NE(psTwo, nullptr);
    ASSERT_EQ(psTwo->nParts, 2);
    EXPECT_EQ(psTwo->panPartStart[1], 5);
    EXPECT_EQ(psTwo->panPartType[0], SHPP_RING);
    EXPECT_EQ(psTwo->panPartType[1], SHPP_RING);
    SHPDestroyObject(psTwo);

    // Given types are kept as passed for a multipatch, so neither part falls back to the ring
    // default seen above.
    const int anTypes[] = {SHPP_TRIANGLESTRIP, SHPP_OUTERRING};
    SHPObject *psPatch = SHPCreateObject(SHPT_MULTIPATCH, -1, 2, anStarts, anTypes, 8, adfX, adfY, nullptr, nullptr);
    ASSERT_NE(psPatch, nullptr);
    EXPECT_EQ(psPatch->panPartType[0], SHPP_TRIANGLESTRIP);
    EXPECT_EQ(psPatch->panPartType[1], SHPP_OUTERRING);
    SHPDestroyObject(psPatch);
}

// A point type drops the part list even when the caller passes one, leaving a count of 0 and null
// part arrays. It does not cut the vertex count to 1: all three vertices are kept and enter the
// extents.
TEST(SHPCreateObject, PointTypesKeepEveryVertexAndNoParts) {
    const double adfX[] = {3, -2, 5}, adfY[] = {1, 4, -6};
    const int anStarts[] = {0};
    SHPObject *ps = SHPCreateObject(SHPT_POINT, -1, 1, anStarts, nullptr, 3, adfX, adfY, nullptr, nullptr);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nVertices, 3);
    EXPECT_EQ(ps->nParts, 0);
    EXPECT_EQ(ps->panPartStart, nullptr);
    EXPECT_EQ(ps->panPartType, nullptr);
    EXPECT_EQ(ps->dfXMin, -2);
    EXPECT_EQ(ps->dfXMax, 5);
    EXPECT_EQ(ps->dfYMin, -6);
    EXPECT_EQ(ps->dfYMax, 4);
    SHPDestroyObject(ps);
}

// One row of the table below: a shape type and whether the object should keep the Z and M values
// passed in for it.
struct ZMCase {
    int nType;
    bool bKeepsZ;
    bool bKeepsM;
};

TEST(SHPCreateObject, CopiesZAndMOnlyForTypesThatCarryThem) {
    // The M types keep M but not Z, while the Z types and the multipatch keep both. Code 2 names
    // no shape type, yet an object is still built for it, with neither ordinate kept.
    const ZMCase aCases[] = {
        {SHPT_POINT, false, false},     {SHPT_POLYGON, false, false},   {SHPT_MULTIPOINT, false, false},
        {SHPT_POINTZ, true, true},      {SHPT_ARCZ, true, true},        {SHPT_POLYGONZ, true, true},
        {SHPT_MULTIPOINTZ, true, true}, {SHPT_MULTIPATCH, true, true},  {SHPT_POINTM, false, true},
        {SHPT_ARCM, false, true},       {SHPT_POLYGONM, false, true},   {SHPT_MULTIPOINTM, false, true},
        {SHPT_NULL, false, false},      {2, false, false},
    };
    const double adfX[] = {1}, adfY[] = {2}, adfZ[] = {9}, adfM[] = {7};
    for (const auto &c : aCases) {
        SHPObject *ps = SHPCreateObject(c.nType, -1, 0, nullptr, nullptr, 1, adfX, adfY, adfZ, adfM);
        ASSERT_NE(ps, nullptr) << c.nType;
        // Both arrays exist even for types without Z or M. They then hold zeros, so code that
        // indexes them needs no check of the type first.
        ASSERT_NE(ps->padfZ, nullptr);
        ASSERT_NE(ps->padfM, nullptr);
        EXPECT_EQ(ps->padfZ[0], c.bKeepsZ ? 9.0 : 0.0) << SHPTypeName(c.nType);
        EXPECT_EQ(ps->padfM[0], c.bKeepsM ? 7.0 : 0.0) << SHPTypeName(c.nType);
        // With a single vertex, minimum and maximum equal that vertex. A plain point must
        // therefore report 0 here, not the 9 or 7 that was passed and dropped.
        EXPECT_EQ(ps->dfZMin, ps->padfZ[0]);
        EXPECT_EQ(ps->dfMMax, ps->padfM[0]);
        SHPDestroyObject(ps);
    }
}

TEST(SHPCreateObject, NoVerticesMeansNoArraysAndZeroExtents) {
    // A negative count is treated as 0 and not refused. Null coordinate pointers are accepted too,
    // since there is nothing to copy.
    for (int nVertices : {0, -4}) {
        SHPObject *ps = SHPCreateObject(SHPT_ARC, -1, 0, nullptr, nullptr, nVertices, nullptr, nullptr, nullptr,
                                        nullptr);
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(ps->nVertices, 0);
        EXPECT_EQ(ps->padfX, nullptr);
        EXPECT_EQ(ps->padfY, nullptr);
        EXPECT_EQ(ps->padfZ, nullptr);
        EXPECT_EQ(ps->padfM, nullptr);
        EXPECT_EQ(ps->dfXMin, 0.0);
        EXPECT_EQ(ps->dfMMax, 0.0);
        SHPDestroyObject(ps);
    }
}

// A positive count whose array is null yields no object at all. The arc case differs from the
// polygon built with 0 parts above: asking for two parts without their starts is refused, not
// replaced by a default.
TEST(SHPCreateObject, RefusesMissingCoordinateOrPartArrays) {
    const double adf[] = {1, 2};
    EXPECT_EQ(SHPCreateObject(SHPT_POINT, -1, 0, nullptr, nullptr, 1, nullptr, adf, nullptr, nullptr), nullptr);
    EXPECT_EQ(SHPCreateObject(SHPT_POINT, -1, 0, nullptr, nullptr, 1, adf, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(SHPCreateObject(SHPT_ARC, -1, 2, nullptr, nullptr, 2, adf, adf, nullptr, nullptr), nullptr);
    EXPECT_EQ(SHPCreateSimpleObject(SHPT_MULTIPOINT, 2, nullptr, adf, nullptr), nullptr);
}

TEST(SHPCreateObject, FailedAllocationsReturnNullAtEveryStep) {
    const double adfX[] = {0, 1, 2}, adfY[] = {0, 1, 0};
    const int anStarts[] = {0};
    // Bounds the loop, so that a creation that keeps on allocating fails the test instead of
    // running forever.
    constexpr long kMaxRuns = 100; // the object and its six arrays
    long k = 1;
    for (; k <= kMaxRuns; k++) {
        // Run k makes allocation k fail. The count is taken straight after the call, and the
        // setting is then cleared so that it cannot hit an allocation made by the checks.
        ShpioFailAllocationAt(k);
        SHPObject *ps = SHPCreateObject(SHPT_POLYGONZ, -1, 1, anStarts, nullptr, 3, adfX, adfY, adfX, adfY);
        const long nSeen = ShpioAllocationsSeen();
        ShpioFailAllocationAt(0);
        // Fewer than k allocations means the failure was not reached, so the object must be
        // complete and the loop is done. With seven allocations, runs 1 to 7 must return null and
        // run 8 succeeds.
        if (nSeen < k) {
            ASSERT_NE(ps, nullptr);
            SHPDestroyObject(ps);
            break;
        }
        EXPECT_EQ(ps, nullptr) << "allocation " << k;
    }
    // k is 101 here if the loop ran out without reaching its break.
    EXPECT_LE(k, kMaxRuns) << "still allocating after " << kMaxRuns << " runs";
}

TEST(SHPCreateSimpleObject, HasNoPartsNoIdentityAndNoMeasures) {
    const double adfX[] = {1, 2}, adfY[] = {3, 4}, adfZ[] = {5, 6};
    SHPObject *ps = SHPCreateSimpleObject(SHPT_MULTIPOINTZ, 2, adfX, adfY, adfZ);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nShapeId, -1);
    EXPECT_EQ(ps->nParts, 0);
    // Z comes from the caller, but this call takes no M. The type carries measures, so the M array
    // is still there, filled with zeros.
    EXPECT_EQ(ps->padfZ[1], 6);
    EXPECT_EQ(ps->padfM[0], 0);
    EXPECT_EQ(ps->padfM[1], 0);
    SHPDestroyObject(ps);
}

TEST(SHPComputeExtents, FollowsNaNAsTheOrderedComparisonsDo) {
    const double adfX[] = {3, -2, 5}, adfY[] = {1, 4, -6};
    SHPObject *ps = SHPCreateSimpleObject(SHPT_MULTIPOINT, 3, adfX, adfY, nullptr);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->dfXMin, -2);
    EXPECT_EQ(ps->dfXMax, 5);
    EXPECT_EQ(ps->dfYMin, -6);
    EXPECT_EQ(ps->dfYMax, 4);
    // A NaN replaces the running extent; the next ordinary value replaces it.
    ps->padfX[0] = 1;
    // The x values 1, NaN, 0.5 take the running minimum and maximum through 1, NaN and 0.5. The
    // maximum ends at 0.5 and not 1, because the NaN wiped out the first vertex.
    ps->padfX[1] = NAN;
    ps->padfX[2] = 0.5;
    SHPComputeExtents(ps);
    EXPECT_EQ(ps->dfXMin, 0.5);
    EXPECT_EQ(ps->dfXMax, 0.5);
    // With NaN in the last place no ordinary value follows to replace it, so it stays as the
    // result.
    ps->padfX[2] = NAN;
    SHPComputeExtents(ps);
    EXPECT_TRUE(std::isnan(ps->dfXMin));
    // An object whose arrays a caller removed is left alone.
    std::free(ps->padfM);
    // The block is already freed, so the pointer must be cleared before SHPDestroyObject sees it,
    // or it would be freed twice.
    ps->padfM = nullptr;
    // The x values still contain NaN, so a recomputation would overwrite this 42.
    ps->dfXMin = 42;
    SHPComputeExtents(ps);
    EXPECT_EQ(ps->dfXMin, 42);
    SHPDestroyObject(ps);
    SHPComputeExtents(nullptr);
}

TEST(SHPDestroyObject, AcceptsNullAndCallerReplacedArrays) {
    SHPDestroyObject(nullptr);
    const double adf[] = {1, 2};
    SHPObject *ps = SHPCreateSimpleObject(SHPT_MULTIPOINT, 2, adf, adf, nullptr);
    ASSERT_NE(ps, nullptr);
    // The arrays belong to the malloc family, which lets a caller free one and put its own malloc
    // block in its place. The object then owns that block.
    std::free(ps->padfX);
    ps->padfX = static_cast<double *>(std::malloc(4 * sizeof(double)));
    SHPDestroyObject(ps); // LeakSanitizer would report the caller's block
}

TEST(TypeNames, NameEveryCodeAndNothingElse) {
    // Besides the valid codes, the table tries a gap (2), the code after the last (32) and a
    // negative one. All three must give the fallback name, not null.
    const std::pair<int, const char *> aShapes[] = {
        {0, "NullShape"},    {1, "Point"},        {3, "Arc"},          {5, "Polygon"},
        {8, "MultiPoint"},   {11, "PointZ"},      {13, "ArcZ"},        {15, "PolygonZ"},
        {18, "MultiPointZ"}, {21, "PointM"},      {23, "ArcM"},        {25, "PolygonM"},
        {28, "MultiPointM"}, {31, "MultiPatch"},  {2, "UnknownShapeType"}, {32, "UnknownShapeType"},
        {-1, "UnknownShapeType"},
    };
    for (const auto &[nCode, pszName] : aShapes)
        EXPECT_STREQ(SHPTypeName(nCode), pszName) << nCode;
    // Part codes run from 0 to 5 without gaps, so 6 and -1 test both ends.
    const std::pair<int, const char *> aParts[] = {
        {0, "TriangleStrip"}, {1, "TriangleFan"}, {2, "OuterRing"},       {3, "InnerRing"},
        {4, "FirstRing"},     {5, "Ring"},        {6, "UnknownPartType"}, {-1, "UnknownPartType"},
    };
    for (const auto &[nCode, pszName] : aParts)
        EXPECT_STREQ(SHPPartTypeName(nCode), pszName) << nCode;
}

} // namespace
