// Size limits of the shape files: byte offsets are 32-bit signed, so a .shp
// cannot pass 2^31 - 1 bytes; an index header may claim up to 256,000,000
// records.  Both are reached with crafted headers and sparse files, never
// by writing gigabytes.
#include <climits>

#include "robust_util.h"

using robust::ShapePtr;

namespace {

constexpr int kPointRecord = 28; // a SHPT_POINT record, header included

// A point layer of two records whose .shp header claims nClaimedBytes; with
// bReal the file is that long too (sparse past the records).
void WritePointLayerClaiming(const std::string &sBase, uint32_t nClaimedBytes, bool bReal = false) {
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POINT);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 2; i++) {
        ShapePtr s = robust::Point(SHPT_POINT, i, -i, 0, 0);
        ASSERT_EQ(SHPWriteObject(h, -1, s.get()), i);
    }
    SHPClose(h);
    testutil::Bytes shp = testutil::ReadFile(sBase + ".shp");
    testutil::PutBE32(shp, 24, nClaimedBytes / 2);
    testutil::WriteFile(sBase + ".shp", shp);
    if (bReal)
        std::filesystem::resize_file(sBase + ".shp", nClaimedBytes);
}

TEST(SizeLimit, AppendPastTwoGibibytesFailsAndLeavesLayerReadable) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    // Room for exactly one more point record below 2^31 - 1 bytes.
    const uint32_t nClaimed = static_cast<uint32_t>(INT_MAX) - kPointRecord - 1;
    WritePointLayerClaiming(sBase, nClaimed, true);
    const testutil::Bytes shxBefore = testutil::ReadFile(sBase + ".shx");

    SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->nFileSize, static_cast<int>(nClaimed));
    ShapePtr s = robust::Point(SHPT_POINT, 7, 8, 0, 0);
    // The last record that fits goes to the very end (a sparse file).
    ASSERT_EQ(SHPWriteObject(h, -1, s.get()), 2);
    EXPECT_EQ(h->nFileSize, INT_MAX - 1);
    const int nRecords = h->nRecords;
    const int nOffsetLast = h->panRecOffset[2];
    // The next would carry the file past 2^31 - 1 bytes.
    EXPECT_EQ(SHPWriteObject(h, -1, s.get()), -1);
    EXPECT_EQ(h->nRecords, nRecords);
    EXPECT_EQ(h->nFileSize, INT_MAX - 1);
    EXPECT_EQ(h->panRecOffset[2], nOffsetLast);
    // A replacement in its record's place needs no room at the end.
    ShapePtr replacement = robust::Point(SHPT_POINT, 1, 1, 0, 0);
    EXPECT_EQ(SHPWriteObject(h, 0, replacement.get()), 0);
    SHPClose(h);

    h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->nRecords, 3);
    EXPECT_EQ(h->nFileSize, INT_MAX - 1);
    const double adfExpected[3][2] = {{1, 1}, {1, -1}, {7, 8}};
    for (int i = 0; i < 3; i++) {
        ShapePtr back(SHPReadObject(h, i));
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(back->padfX[0], adfExpected[i][0]);
        EXPECT_EQ(back->padfY[0], adfExpected[i][1]);
    }
    SHPClose(h);
    const testutil::Bytes shx = testutil::ReadFile(sBase + ".shx");
    ASSERT_EQ(shx.size(), 100u + 3 * 8);
    EXPECT_EQ(testutil::BE32(shx, 100 + 16), nClaimed / 2) << "word offset of the last record";
    EXPECT_TRUE(std::equal(shxBefore.begin() + 100, shxBefore.end(), shx.begin() + 100));
}

// A file past 2^31 - 1 bytes has records no 32-bit offset reaches: it reads,
// but is refused for update.
TEST(SizeLimit, FileLargerThanTwoGibibytesOpensReadOnlyOnly) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    WritePointLayerClaiming(sBase, 0xFFFFFFFEu, true);
    EXPECT_EQ(SHPOpen(sBase.c_str(), "rb+"), nullptr);
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->nRecords, 2);
    for (int i = 0; i < 2; i++) {
        ShapePtr back(SHPReadObject(h, i));
        ASSERT_TRUE(back) << i;
    }
    SHPClose(h);
}

// An index header may claim 256,000,000 records that the file does not
// hold: the pair opens read-only, the records without an entry read as null.
TEST(SizeLimit, LargestClaimedRecordCountOpensWithEmptyEntries) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    WritePointLayerClaiming(sBase, 100 + 2 * kPointRecord);
    testutil::Bytes shx = testutil::ReadFile(sBase + ".shx");
    testutil::PutBE32(shx, 24, 50 + 4 * 256000000u);
    testutil::WriteFile(sBase + ".shx", shx);

    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nRecords, 256000000);
    EXPECT_EQ(h->nMaxRecords, 2); // no room for entries the file lacks
    ShapePtr first(SHPReadObject(h, 1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->padfY[0], -1.0);
    EXPECT_EQ(SHPReadObject(h, 2), nullptr);
    EXPECT_EQ(SHPReadObject(h, 255999999), nullptr);
    SHPClose(h);

    testutil::PutBE32(shx, 24, 50 + 4 * 256000001u);
    testutil::WriteFile(sBase + ".shx", shx);
    EXPECT_EQ(SHPOpen(sBase.c_str(), "rb"), nullptr);
}

} // namespace
