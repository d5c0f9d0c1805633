// Shape files: regressions for faults found in review, and the rules of the
// file bounds that the other tests do not reach.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "shp_fixture.h"
#include "shpio.h"
#include "test_util.h"

namespace {

using fixture::Contents;
using testutil::Bytes;
using testutil::ReadFile;
using testutil::TempDir;

// A handle keeps byte offsets in 32 bits.  An update handle on a .shp past
// 2^31 - 1 bytes used to open, and its close then rewrote the index with the
// entries of the records beyond 2 GiB zeroed and the header's length cut to
// 2 GiB: records another producer had written were lost.  Such a pair now
// opens read-only only.
TEST(SHPOpen, RefusesToUpdateAShpPastTwoGibibytes) {
    TempDir dir;
    const std::string base = dir / "huge";
    const Bytes point = Contents().Int(SHPT_POINT).Doubles({1, 2}).bytes();
    fixture::WritePair(base, SHPT_POINT, {point, point});

    // Move the second record to 2.5 GiB in a sparse file.
    const uint32_t nFarWords = 0x4B000000u; // 2,516,582,400 bytes
    const uintmax_t nFar = 2 * static_cast<uintmax_t>(nFarWords);
    const Bytes shpHead = ReadFile(base + ".shp");
    std::filesystem::resize_file(base + ".shp", nFar + shpHead.size() - 100 - 28);
    FILE *fp = std::fopen((base + ".shp").c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    Bytes header(shpHead.begin(), shpHead.begin() + 100);
    testutil::PutBE32(header, 24, static_cast<uint32_t>((nFar + 28) / 2));
    ASSERT_EQ(std::fwrite(header.data(), 1, 100, fp), 100u);
    ASSERT_EQ(fseeko(fp, static_cast<off_t>(nFar), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(shpHead.data() + 128, 1, 28, fp), 28u);
    std::fclose(fp);
    Bytes shx = ReadFile(base + ".shx");
    testutil::PutBE32(shx, 108, nFarWords);
    testutil::WriteFile(base + ".shx", shx);

    SHPHandle hSHP = SHPOpen(base.c_str(), "r+b");
    EXPECT_EQ(hSHP, nullptr);
    if (hSHP != nullptr) {
        const double x = 5, y = 6;
        SHPObject *ps = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
        SHPWriteObject(hSHP, 0, ps);
        SHPDestroyObject(ps);
        SHPClose(hSHP);
    }
    EXPECT_EQ(ReadFile(base + ".shx"), shx);

    hSHP = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    SHPObject *ps = SHPReadObject(hSHP, 0);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->padfX[0], 1.0);
    SHPDestroyObject(ps);
    SHPClose(hSHP);
}

// File bounds: a NaN on either side of a comparison gives the vertex value,
// bounds that are not all zero are never started afresh, and an object
// without vertices changes nothing.
TEST(SHPWriteObject, WidensFileBoundsByTheOrderedComparisons) {
    TempDir dir;
    SHPHandle hSHP = SHPCreate((dir / "nan").c_str(), SHPT_MULTIPOINT);
    ASSERT_NE(hSHP, nullptr);
    auto write = [&](std::initializer_list<double> xs) {
        const std::vector<double> adfX(xs), adfY(adfX.size(), 1.0);
        SHPObject *ps = SHPCreateSimpleObject(SHPT_MULTIPOINT, static_cast<int>(adfX.size()), adfX.data(),
                                              adfY.data(), nullptr);
        ASSERT_NE(ps, nullptr);
        EXPECT_GE(SHPWriteObject(hSHP, -1, ps), 0);
        SHPDestroyObject(ps);
    };
    write({1, 3});
    EXPECT_EQ(hSHP->adfBoundsMin[0], 1.0);
    EXPECT_EQ(hSHP->adfBoundsMax[0], 3.0);
    write({NAN, 2}); // NaN takes both bounds, then 2 takes over the NaN
    EXPECT_EQ(hSHP->adfBoundsMin[0], 2.0);
    EXPECT_EQ(hSHP->adfBoundsMax[0], 2.0);
    write({7, NAN});
    EXPECT_TRUE(std::isnan(hSHP->adfBoundsMin[0]));
    EXPECT_TRUE(std::isnan(hSHP->adfBoundsMax[0]));
    write({}); // no vertices: the NaN bounds stay, and are not started afresh
    EXPECT_TRUE(std::isnan(hSHP->adfBoundsMin[0]));
    write({4});
    EXPECT_EQ(hSHP->adfBoundsMin[0], 4.0);
    EXPECT_EQ(hSHP->adfBoundsMax[0], 4.0);
    EXPECT_EQ(hSHP->adfBoundsMin[1], 1.0);
    SHPClose(hSHP);
}

} // namespace
