// The files do not depend on the host: the byte-order probe must find the
// host's order, and a layer written on any host has the same bytes, which
// are assembled here field by field without the library.
#include <algorithm>

#include "robust_util.h"

namespace {

TEST(ByteOrder, ProbeFindsTheHostOrder) {
    testutil::TempDir dir;
    SHPHandle h = SHPCreate((dir / "probe").c_str(), SHPT_POINT);
    ASSERT_NE(h, nullptr);
    SHPClose(h);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The compiler's macro gives an answer independent of the library's probe. The flag is read
    // only after a layer has been created and closed. A compiler without the macro is taken to be
    // little-endian.
    EXPECT_EQ(bHostBigEndian.load(), 1);
#else
    EXPECT_EQ(bHostBigEndian.load(), 0);
#endif
}

// One ArcZ record with two parts and three vertices, written and closed.
TEST(ByteOrder, LayerBytesAreTheSameOnEveryHost) {
    testutil::TempDir dir;
    const std::string sBase = dir / "arcz";
    const int anStart[] = {0, 1};
    const double adfX[] = {1.5, -2.25, 3e300};
    const double adfY[] = {4, 5, -6};
    const double adfZ[] = {7, 8, 9};
    const double adfM[] = {-1, 0.5, 1e-300};
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_ARCZ);
    ASSERT_NE(h, nullptr);
    robust::ShapePtr s(SHPCreateObject(SHPT_ARCZ, -1, 2, anStart, nullptr, 3, adfX, adfY, adfZ, adfM));
    ASSERT_EQ(SHPWriteObject(h, -1, s.get()), 0);
    SHPClose(h);

    // Here 84 + 8 + 96 = 188 bytes: 52 of fixed fields up to the part list, 8 of part starts, 48
    // of points, and 40 each for Z and M.
    const size_t nRecord = 84 + 4 * 2 + 32 * 3; // ArcZ: 84 + 4p + 32n
    testutil::Bytes expected(100 + nRecord, 0);
    expected[2] = 0x27;
    expected[3] = 0x0A;
    // Lengths count 16-bit words: the file of 288 bytes is stored as 144, and the record's content
    // without its 8-byte header, 180 bytes, as 90.
    testutil::PutBE32(expected, 24, static_cast<uint32_t>(expected.size() / 2));
    testutil::PutLE32(expected, 28, 1000);
    testutil::PutLE32(expected, 32, SHPT_ARCZ);
    // The order is minimum X and Y, maximum X and Y, then the Z range and the M range. The
    // smallest M is -1, not 1e-300.
    const double adfBounds[8] = {-2.25, -6, 3e300, 5, 7, 9, -1, 0.5};
    for (int i = 0; i < 8; i++)
        testutil::PutLEDouble(expected, 36 + 8 * i, adfBounds[i]);
    size_t p = 100;
    // Record numbers in the file start at 1, although the library's index for this shape is 0.
    testutil::PutBE32(expected, p, 1);
    testutil::PutBE32(expected, p + 4, static_cast<uint32_t>((nRecord - 8) / 2));
    testutil::PutLE32(expected, p + 8, SHPT_ARCZ);
    const double adfBox[4] = {-2.25, -6, 3e300, 5};
    for (int i = 0; i < 4; i++)
        testutil::PutLEDouble(expected, p + 12 + 8 * i, adfBox[i]);
    testutil::PutLE32(expected, p + 44, 2);
    testutil::PutLE32(expected, p + 48, 3);
    testutil::PutLE32(expected, p + 52, 0);
    testutil::PutLE32(expected, p + 56, 1);
    p += 60;
    for (int k = 0; k < 3; k++, p += 16) {
        testutil::PutLEDouble(expected, p, adfX[k]);
        testutil::PutLEDouble(expected, p + 8, adfY[k]);
    }
    // Z and M have the same layout: minimum, maximum, then one value per vertex, so 16 + 24 = 40
    // bytes each.
    for (const double *padf : {adfZ, adfM}) {
        double dfMin = padf[0], dfMax = padf[0];
        for (int k = 1; k < 3; k++) {
            dfMin = std::min(dfMin, padf[k]);
            dfMax = std::max(dfMax, padf[k]);
        }
        testutil::PutLEDouble(expected, p, dfMin);
        testutil::PutLEDouble(expected, p + 8, dfMax);
        p += 16;
        for (int k = 0; k < 3; k++, p += 8)
            testutil::PutLEDouble(expected, p, padf[k]);
    }
    ASSERT_EQ(p, expected.size());
    EXPECT_EQ(testutil::ReadFile(sBase + ".shp"), expected);

    // The index shares the 100-byte header except for its length, 108 bytes or 54 words. The eight
    // bytes after it are overwritten with the only entry: offset 50 words, which is byte 100, and
    // length 90.
    testutil::Bytes expectedIndex(expected.begin(), expected.begin() + 108);
    testutil::PutBE32(expectedIndex, 24, 54);
    testutil::PutBE32(expectedIndex, 100, 50);
    testutil::PutBE32(expectedIndex, 104, static_cast<uint32_t>((nRecord - 8) / 2));
    EXPECT_EQ(testutil::ReadFile(sBase + ".shx"), expectedIndex);
}

} // namespace
