// Helpers of the robustness tests: shapes to write, whole-shape comparison,
// and the walk that makes each library allocation fail in turn.
#ifndef SHPIO_ROBUST_UTIL_H
#define SHPIO_ROBUST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "shpio.h"
#include "test_util.h"

using namespace shpio;

namespace robust {

// Owns a SHPObject.
struct ShapePtr {
    SHPObject *p = nullptr;
    ShapePtr() = default;
    explicit ShapePtr(SHPObject *ps) : p(ps) {}
    ShapePtr(ShapePtr &&o) noexcept : p(o.p) { o.p = nullptr; }
    ShapePtr &operator=(ShapePtr &&o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ShapePtr(const ShapePtr &) = delete;
    ~ShapePtr() { SHPDestroyObject(p); }
    SHPObject *get() const { return p; }
    SHPObject *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// A polygon-family shape (type t) of nRings squares of side 1..nRings,
// each ring closed; Z and M count up from a base so every record differs.
inline ShapePtr Squares(int t, int nRings, double dfBase) {
    std::vector<double> adfX, adfY, adfZ, adfM;
    std::vector<int> anStart;
    for (int r = 0; r < nRings; r++) {
        anStart.push_back(static_cast<int>(adfX.size()));
        const double s = r + 1;
        const double adfRX[] = {0, 0, s, s, 0};
        const double adfRY[] = {0, s, s, 0, 0};
        for (int k = 0; k < 5; k++) {
            adfX.push_back(dfBase + adfRX[k]);
            adfY.push_back(adfRY[k]);
            adfZ.push_back(dfBase + k);
            adfM.push_back(-dfBase - k);
        }
    }
    return ShapePtr(SHPCreateObject(t, -1, nRings, anStart.data(), nullptr, static_cast<int>(adfX.size()),
                                    adfX.data(), adfY.data(), adfZ.data(), adfM.data()));
}

inline ShapePtr Point(int t, double x, double y, double z, double m) {
    return ShapePtr(SHPCreateObject(t, -1, 0, nullptr, nullptr, 1, &x, &y, &z, &m));
}

inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Two shapes hold the same type, parts, vertices and extents, bit for bit
// (nShapeId is not compared).
inline void ExpectSameShape(const SHPObject *a, const SHPObject *b) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->nSHPType, b->nSHPType);
    ASSERT_EQ(a->nParts, b->nParts);
    ASSERT_EQ(a->nVertices, b->nVertices);
    for (int i = 0; i < a->nParts; i++) {
        EXPECT_EQ(a->panPartStart[i], b->panPartStart[i]) << "part " << i;
        EXPECT_EQ(a->panPartType[i], b->panPartType[i]) << "part " << i;
    }
    const double *apA[4] = {a->padfX, a->padfY, a->padfZ, a->padfM};
    const double *apB[4] = {b->padfX, b->padfY, b->padfZ, b->padfM};
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < a->nVertices; k++)
            EXPECT_TRUE(SameBits(apA[j][k], apB[j][k])) << "ordinate " << j << " vertex " << k;
    const double adfA[8] = {a->dfXMin, a->dfYMin, a->dfZMin, a->dfMMin, a->dfXMax, a->dfYMax, a->dfZMax, a->dfMMax};
    const double adfB[8] = {b->dfXMin, b->dfYMin, b->dfZMin, b->dfMMin, b->dfXMax, b->dfYMax, b->dfZMax, b->dfMMax};
    for (int j = 0; j < 8; j++)
        EXPECT_TRUE(SameBits(adfA[j], adfB[j])) << "extent " << j;
}

// Runs workflow() with the k-th library allocation failing, for k = 1, 2,
// 3, ... until a run makes fewer than k allocations (no failure injected),
// calling check(k) after each run with injection off.  Returns the number
// of runs.
template <class Workflow, class Checker>
long WalkAllocationFailures(Workflow workflow, Checker check) {
    constexpr long kMaxRuns = 20000;
    for (long k = 1; k <= kMaxRuns; k++) {
        ShpioFailAllocationAt(k);
        workflow();
        const long nSeen = ShpioAllocationsSeen();
        ShpioFailAllocationAt(0);
        check(k);
        if (::testing::Test::HasFatalFailure() || nSeen < k)
            return k;
    }
    ADD_FAILURE() << "workflow still allocating after " << kMaxRuns << " runs";
    return kMaxRuns;
}

} // namespace robust

#endif
