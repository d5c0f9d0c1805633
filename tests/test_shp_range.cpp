// SHPOpenRange: a handle on a range of a layer's records that reads only
// their index entries, numbered from the range's start.
#include <gtest/gtest.h>

#include <shpio.h>

#include <string>
#include <vector>

#include "test_util.h"

using testutil::TempDir;

namespace {

// Points at x = 0, 1, ..., n - 1.
void WritePoints(const std::string &layer, int n) {
    SHPHandle h = SHPCreate(layer.c_str(), SHPT_POINT);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < n; i++) {
        // Record i gets x = i and y = -i, so a point's x tells which layer record was read.
        const double x = i, y = -i;
        SHPObject *p = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
        // A shape number of -1 appends, and the returned number must be the next one in line. A
        // failed ASSERT leaves just this helper, not the test that called it.
        ASSERT_EQ(SHPWriteObject(h, -1, p), i);
        SHPDestroyObject(p);
    }
    SHPClose(h);
}

} // namespace

TEST(SHPOpenRange, NumbersTheRangesRecordsFromItsStartAndCutsItAtTheLayersEnd) {
    TempDir dir;
    const std::string layer = dir / "points";
    WritePoints(layer, 10);
    // The expected count is what remains of the layer after iFirst, at most nCount. From 8 a
    // request for 5 gets 2 of the 10 records; a start at or past the end gives an empty range, not
    // an error.
    struct Case {
        int iFirst, nCount, nExpected;
    } const cases[] = {{3, 4, 4}, {0, 10, 10}, {8, 5, 2}, {10, 1, 0}, {12, 3, 0}, {0, 0, 0}};
    for (const Case &c : cases) {
        int nLayer = -1;
        SHPHandle h = SHPOpenRange(layer.c_str(), c.iFirst, c.nCount, &nLayer);
        ASSERT_NE(h, nullptr) << c.iFirst << "+" << c.nCount << ": " << SHPIOGetLastErrorMessage();
        // The last argument reports the size of the whole layer, even where the range itself is
        // empty.
        EXPECT_EQ(nLayer, 10);
        int n = -1, nType = -1;
        double adfMin[4], adfMax[4];
        SHPGetInfo(h, &n, &nType, adfMin, adfMax);
        EXPECT_EQ(n, c.nExpected) << c.iFirst << "+" << c.nCount;
        EXPECT_EQ(nType, SHPT_POINT);
        // For the range 3+4 the largest x is 6, but the handle still reports 9.
        EXPECT_EQ(adfMax[0], 9.0) << "the layer's bounds";
        for (int k = 0; k < n; k++) {
            SHPObject *p = SHPReadObject(h, k);
            ASSERT_NE(p, nullptr) << SHPIOGetLastErrorMessage();
            // Record k of the range is layer record iFirst + k, while its shape number restarts at
            // 0. In the range 3+4, record 0 has x = 3 and number 0.
            EXPECT_EQ(p->padfX[0], c.iFirst + k);
            EXPECT_EQ(p->nShapeId, k);
            SHPDestroyObject(p);
        }
        // For 3+4 the layer does hold a record after the range, and reading it through this handle
        // must still fail. The error is cleared first so that the code checked comes from this
        // read.
        SHPIOClearLastError();
        EXPECT_EQ(SHPReadObject(h, n), nullptr) << "past the range";
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
        // A reader's batch reads the range as it reads a whole layer.
        SHPReader r = SHPCreateReader(h);
        SHPBatch batch{};
        // An empty range gives 0 here, not -1. Since a point has one vertex, padfX[k] belongs to
        // record k.
        ASSERT_EQ(SHPReadBatch(r, 0, n, 0, &batch), n) << SHPIOGetLastErrorMessage();
        for (int k = 0; k < n; k++)
            EXPECT_EQ(batch.padfX[k], c.iFirst + k);
        SHPFreeBatch(&batch);
        SHPDestroyReader(r);
        SHPClose(h);
    }
}

TEST(SHPOpenRange, ReadsTheHeadersAloneForAnEmptyRangeWhateverTheHeaderClaims) {
    TempDir dir;
    const std::string layer = dir / "claims";
    WritePoints(layer, 10);
    // The .shx header claims 200 million records; the file holds 10.
    testutil::Bytes shx = testutil::ReadFile(layer + ".shx");
    // The length at byte 24 is big-endian and counts 16-bit words: a 100-byte header plus 8 bytes
    // per record, halved, gives 800000050.
    testutil::PutBE32(shx, 24, static_cast<uint32_t>((100 + 8 * 200000000LL) / 2));
    testutil::WriteFile(layer + ".shx", shx);
    int nLayer = 0;
    // With no records asked for, the layer count can come from the header alone, so the false
    // claim shows up unchanged.
    SHPHandle h = SHPOpenRange(layer.c_str(), 0, 0, &nLayer);
    ASSERT_NE(h, nullptr) << SHPIOGetLastErrorMessage();
    EXPECT_EQ(nLayer, 200000000);
    SHPClose(h);
    // A range past the entries the file holds has records without one.
    h = SHPOpenRange(layer.c_str(), 8, 4, nullptr);
    ASSERT_NE(h, nullptr);
    int n = 0;
    SHPGetInfo(h, &n, nullptr, nullptr, nullptr);
    // The range is cut by the claimed count and not by the entries present, so it has 4 records
    // although just layer records 8 and 9 have entries.
    EXPECT_EQ(n, 4);
    SHPObject *p = SHPReadObject(h, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->padfX[0], 9.0);
    SHPDestroyObject(p);
    EXPECT_EQ(SHPReadObject(h, 2), nullptr) << "record 10 has no index entry";
    SHPClose(h);
}

TEST(SHPOpenRange, RefusesNegativeRangesAndMissingLayers) {
    TempDir dir;
    const std::string layer = dir / "points";
    WritePoints(layer, 3);
    // A negative start or count is an argument error; unlike a range that runs past the end, it is
    // not cut to fit.
    for (const auto &[iFirst, nCount] : {std::pair{-1, 2}, std::pair{0, -1}}) {
        SHPIOClearLastError();
        EXPECT_EQ(SHPOpenRange(layer.c_str(), iFirst, nCount, nullptr), nullptr);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    EXPECT_EQ(SHPOpenRange(nullptr, 0, 1, nullptr), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    // A layer that does not exist gets its own error code, apart from the one for bad arguments
    // such as a null name.
    EXPECT_EQ(SHPOpenRange((dir / "missing").c_str(), 0, 1, nullptr), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NOT_FOUND);
}
