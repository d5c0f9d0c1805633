// The foundation: layer names, byte reversal, buffer growth, host order.
#include "common.h"

#include <cstring>

#include "test_util.h"

using namespace shpio;

namespace {

struct BaseNameCase {
    const char *pszGiven;
    const char *pszBase;
};

TEST(LayerBaseName, DropsOnlyTheExtensionOfTheLastComponent) {
    // A dot counts only after the last separator: "data.old/roads" stays whole, and both kinds of
    // slash as well as the drive colon are covered. A name that is all extension, ".shp", gives an
    // empty string, not null.
    const BaseNameCase aCases[] = {
        {"roads.shp", "roads"},         {"roads", "roads"},
        {"roads.", "roads"},            {"roads.tar.shp", "roads.tar"},
        {"data/roads", "data/roads"},   {"data.old/roads", "data.old/roads"},
        {"C:\\maps\\roads.SHP", "C:\\maps\\roads"},
        {".shp", ""},                   {"a", "a"},
        {"", ""},                       {"c:roads.shp", "c:roads"},
    };
    for (const auto &c : aCases) {
        char *pszBase = LayerBaseName(c.pszGiven);
        ASSERT_NE(pszBase, nullptr);
        EXPECT_STREQ(pszBase, c.pszBase) << "given '" << c.pszGiven << "'";
        // The result is the caller's to release, with the library's own MemFree.
        MemFree(pszBase);
    }
}

TEST(SwapBytes, ReversesInPlace) {
    unsigned char ab4[] = {1, 2, 3, 4};
    SwapBytes(4, ab4);
    EXPECT_EQ(0, std::memcmp(ab4, "\x04\x03\x02\x01", 4));
    unsigned char ab8[] = {1, 2, 3, 4, 5, 6, 7, 8};
    SwapBytes(8, ab8);
    EXPECT_EQ(0, std::memcmp(ab8, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    // With an odd length the middle byte stays where it is.
    unsigned char ab3[] = {1, 2, 3};
    SwapBytes(3, ab3);
    EXPECT_EQ(0, std::memcmp(ab3, "\x03\x02\x01", 3));
    // Lengths 1 and 0 must change nothing; the second byte would show a swap that reached too far.
    unsigned char ab1[] = {9, 8};
    SwapBytes(1, ab1);
    SwapBytes(0, ab1);
    EXPECT_EQ(ab1[0], 9);
    EXPECT_EQ(ab1[1], 8);
}

TEST(GrowBuffer, KeepsContentsUpToTheSmallerSize) {
    auto *p = static_cast<unsigned char *>(GrowBuffer(nullptr, 10));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++)
        p[i] = static_cast<unsigned char>(i + 1);
    // The block may move, so the returned pointer replaces p each time.
    p = static_cast<unsigned char *>(GrowBuffer(p, 20));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(p[i], i + 1);
    p = static_cast<unsigned char *>(GrowBuffer(p, 4));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(p[i], i + 1);
    MemFree(p);
}

TEST(GrowBuffer, FailureLeavesTheOldBlockIntact) {
    auto *p = static_cast<unsigned char *>(GrowBuffer(nullptr, 8));
    ASSERT_NE(p, nullptr);
    // Eight bytes take in the terminating zero, which the string comparison below relies on.
    std::memcpy(p, "abcdefg", 8);
    // Makes the next allocation fail; the 0 afterwards switches this off again, so that later
    // allocations are not affected.
    ShpioFailAllocationAt(1);
    // The result is not assigned to p: the null would lose the old block, which is still owned and
    // freed below.
    EXPECT_EQ(GrowBuffer(p, 4096), nullptr);
    ShpioFailAllocationAt(0);
    EXPECT_STREQ(reinterpret_cast<char *>(p), "abcdefg");
    MemFree(p);
}

TEST(ArrayBytes, RefusesNegativeAndOverflowingCounts) {
    // Zero bytes is the sign of refusal, both for a negative count and for a product that does not
    // fit.
    EXPECT_EQ(ArrayBytes(-1, 8), 0u);
    EXPECT_EQ(ArrayBytes(INT64_MAX, 8), 0u);
    EXPECT_EQ(ArrayBytes(3, 8), 24u);
}

TEST(HostByteOrder, ProbeMatchesTheCompiler) {
    // The probe must run before the flag is read.
    SetHostByteOrder();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    EXPECT_EQ(bHostBigEndian.load(), 1);
#else
    EXPECT_EQ(bHostBigEndian.load(), 0);
#endif
}

TEST(OpenLayerFile, TriesLowerThenUpperCaseOnly) {
    testutil::TempDir dir;
    testutil::WriteFile(dir / "roads.SHP", {1});
    // Neither all lower nor all upper case, so neither of the two extensions tried names it on a
    // file system that tells case apart.
    testutil::WriteFile(dir / "mixed.sHP", {1});
    const std::string base = dir / "roads";
    FILE *fp = OpenLayerFile(base.c_str(), ".shp", ".SHP", "rb");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    // With no second extension only the lower-case name is tried, and the file exists only as
    // roads.SHP.
    EXPECT_EQ(OpenLayerFile(base.c_str(), ".shp", nullptr, "rb"), nullptr);
    const std::string mixed = dir / "mixed";
    EXPECT_EQ(OpenLayerFile(mixed.c_str(), ".shp", ".SHP", "rb"), nullptr);
}

} // namespace
