// Faults the fuzz targets found, each as a few crafted bytes.  The inputs
// as found are replayed from fuzz-regressions/ as well.
#include "robust_util.h"

using robust::ShapePtr;

namespace {

// A .shx of one entry for a .shp holding one record of content length
// nContent bytes at offset 100 (nTail bytes of padding after it).
void WriteOneRecordPair(const std::string &sBase, int nFileType, const testutil::Bytes &content, size_t nTail = 0) {
    testutil::Bytes shp(100 + 8 + content.size() + nTail, 0);
    shp[2] = 0x27;
    shp[3] = 0x0A;
    testutil::PutBE32(shp, 24, static_cast<uint32_t>(shp.size() / 2));
    testutil::PutLE32(shp, 28, 1000);
    testutil::PutLE32(shp, 32, static_cast<uint32_t>(nFileType));
    testutil::PutBE32(shp, 100, 1);
    testutil::PutBE32(shp, 104, static_cast<uint32_t>(content.size() / 2));
    std::copy(content.begin(), content.end(), shp.begin() + 108);
    testutil::Bytes shx(shp.begin(), shp.begin() + 100);
    shx.resize(108);
    testutil::PutBE32(shx, 24, 54);
    testutil::PutBE32(shx, 100, 50);
    testutil::PutBE32(shx, 104, static_cast<uint32_t>(content.size() / 2));
    testutil::WriteFile(sBase + ".shp", shp);
    testutil::WriteFile(sBase + ".shx", shx);
}

// Records without points have no coordinate arrays; decoding their Z and M
// sections handed memcpy a null pointer (undefined even for zero bytes,
// reported by UndefinedBehaviorSanitizer).
TEST(FuzzFault, RecordWithoutPointsDecodesZAndMSectionsWithoutArrays) {
    testutil::TempDir dir;
    const std::string sBase = dir / "empty";
    // ArcZ: box, 0 parts, 0 points, Z range 3..4, M range 5..6.
    testutil::Bytes content(4 + 32 + 8 + 16 + 16, 0);
    testutil::PutLE32(content, 0, SHPT_ARCZ);
    testutil::PutLEDouble(content, 44, 3.0);
    testutil::PutLEDouble(content, 52, 4.0);
    testutil::PutLEDouble(content, 60, 5.0);
    testutil::PutLEDouble(content, 68, 6.0);
    WriteOneRecordPair(sBase, SHPT_ARCZ, content);
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ShapePtr s(SHPReadObject(h, 0));
    SHPClose(h);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nVertices, 0);
    EXPECT_EQ(s->padfZ, nullptr);
    EXPECT_EQ(s->dfZMin, 3.0);
    EXPECT_EQ(s->dfZMax, 4.0);
    EXPECT_EQ(s->dfMMin, 5.0);
    EXPECT_EQ(s->dfMMax, 6.0);
}

// The writer side of the same fault: a Z shape without vertices.
TEST(FuzzFault, ShapeWithoutVerticesWritesZAndMSectionsWithoutArrays) {
    testutil::TempDir dir;
    const std::string sBase = dir / "empty";
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_MULTIPOINTZ);
    ASSERT_NE(h, nullptr);
    ShapePtr s(SHPCreateObject(SHPT_MULTIPOINTZ, -1, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(s);
    ASSERT_EQ(SHPWriteObject(h, -1, s.get()), 0);
    SHPClose(h);
    const testutil::Bytes shp = testutil::ReadFile(sBase + ".shp");
    ASSERT_EQ(shp.size(), 100u + 80u) << "MultiPointZ without points: 80-byte record";
    EXPECT_EQ(testutil::BE32(shp, 104), 36u);
    for (size_t i = 112; i < shp.size(); i++)
        EXPECT_EQ(shp[i], 0) << i;
}

// An update handle on a .shp of odd length appended at an odd offset; the
// .shx holds offsets in 16-bit words, so after closing the record was lost.
TEST(FuzzFault, AppendAfterOddLengthMainFileSurvivesReopen) {
    testutil::TempDir dir;
    const std::string sBase = dir / "odd";
    testutil::Bytes content(20, 0);
    testutil::PutLE32(content, 0, SHPT_POINT);
    testutil::PutLEDouble(content, 4, 1.5);
    WriteOneRecordPair(sBase, SHPT_POINT, content, 1); // 129 bytes
    SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
    ASSERT_NE(h, nullptr);
    ShapePtr s = robust::Point(SHPT_POINT, 7, 8, 0, 0);
    ASSERT_EQ(SHPWriteObject(h, -1, s.get()), 1);
    EXPECT_EQ(h->panRecOffset[1], 130);
    SHPClose(h);

    h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->nRecords, 2);
    ShapePtr first(SHPReadObject(h, 0));
    ShapePtr appended(SHPReadObject(h, 1));
    SHPClose(h);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->padfX[0], 1.5);
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->padfX[0], 7.0);
    EXPECT_EQ(appended->padfY[0], 8.0);
}

} // namespace
