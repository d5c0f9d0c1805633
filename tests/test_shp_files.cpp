// The .shp/.shx pair: creating, opening, headers and the index.
#include <array>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "shp_fixture.h"
#include "shpio.h"
#include "test_util.h"

using namespace shpio;

namespace {

using testutil::BE32;
using testutil::Bytes;
using testutil::LE32;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The caller owns the result and must destroy it, since writing a shape does not take it over.
SHPObject *MakePoint(double x, double y) {
    return SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
}

// Append n points (i, i) to a layer of points.
void AppendPoints(SHPHandle hSHP, int n) {
    // Counts from (0, 0) on every call, whatever the layer holds already. Tests that append twice
    // rely on that for their expected values.
    for (int i = 0; i < n; i++) {
        SHPObject *ps = MakePoint(i, i);
        // Only tests for success: in a layer that already has records the new index is not i.
        ASSERT_GE(SHPWriteObject(hSHP, -1, ps), 0);
        SHPDestroyObject(ps);
    }
}

TEST(SHPCreate, WritesTwoIdenticalEmptyHeaders) {
    TempDir dir;
    SHPHandle hSHP = SHPCreate((dir / "out").c_str(), SHPT_POLYGONZ);
    ASSERT_NE(hSHP, nullptr);
    SHPClose(hSHP);
    const Bytes shp = ReadFile(dir / "out.shp");
    ASSERT_EQ(shp.size(), 100u);
    EXPECT_EQ(shp, ReadFile(dir / "out.shx"));
    // The header byte by byte: the file code 0x270A big-endian, a length of 50 words for 100
    // bytes, the version 1000 (0x03E8) little-endian, then the type. The bounds of an empty layer
    // are zeros.
    Bytes expected(100, 0);
    expected[2] = 0x27;
    expected[3] = 0x0A;
    expected[27] = 50;
    expected[28] = 0xE8;
    expected[29] = 0x03;
    expected[32] = SHPT_POLYGONZ;
    EXPECT_EQ(shp, expected);

    hSHP = SHPOpen((dir / "out").c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    // Values that no right answer has, so an output left unset would be noticed.
    int nEntities = -1, nType = -1;
    SHPGetInfo(hSHP, &nEntities, &nType, nullptr, nullptr);
    EXPECT_EQ(nEntities, 0);
    EXPECT_EQ(nType, SHPT_POLYGONZ);
    EXPECT_EQ(SHPReadObject(hSHP, 0), nullptr);
    SHPClose(hSHP);
}

TEST(SHPCreate, KeepsTheFullTypeOnDiskButReportsItsLowByte) {
    TempDir dir;
    // 261 is 0x105: its low byte is 5, which the handle reports, while both headers keep the full
    // number.
    SHPHandle hSHP = SHPCreate((dir / "t").c_str(), 261);
    ASSERT_NE(hSHP, nullptr);
    EXPECT_EQ(hSHP->nShapeType, 5);
    SHPClose(hSHP);
    for (const char *pszExt : {".shp", ".shx"}) {
        const Bytes b = ReadFile(dir / (std::string("t") + pszExt));
        ASSERT_EQ(b.size(), 100u);
        EXPECT_EQ(LE32(b, 32), 261u);
    }
}

TEST(SHPCreate, FailsCleanlyWhereNoFileCanBeMade) {
    // Relies on this directory not existing, so that neither file can be created.
    EXPECT_EQ(SHPCreate("/nonexistent-dir/layer", SHPT_POINT), nullptr);
    EXPECT_EQ(SHPCreate(nullptr, SHPT_POINT), nullptr);
}

struct CountCase {
    // The value of the header's length field, in 16-bit words; the header itself takes 50 and an
    // index entry 4.
    uint32_t nLengthWords;
    int nRecords; // -1: refused
};

TEST(SHPOpen, RecordCountFollowsTheIndexLengthField) {
    // The count is (words - 50) / 4, rounded toward zero: 58 gives 2, 53 gives 0, and 47 gives -3
    // / 4 = 0 as well. 46 gives -1 and is refused, as are lengths with the top bit set and a count
    // one above 256000000.
    const CountCase aCases[] = {
        {50, 0}, {54, 1}, {58, 2}, {47, 0}, {48, 0}, {49, 0}, {51, 0}, {52, 0}, {53, 0},
        {46, -1}, {0, -1}, {0x80000000u, -1}, {0xFFFFFFFFu, -1},
        {50 + 4 * 256000001u, -1},
    };
    TempDir dir;
    const std::string base = dir / "c";
    WriteFile(base + ".shp", fixture::Header(50, SHPT_POINT));
    for (const auto &c : aCases) {
        // Only the index changes between cases, and it is a bare header, so the count can come
        // from nowhere but its length field.
        WriteFile(base + ".shx", fixture::Header(c.nLengthWords, SHPT_POINT));
        SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
        if (c.nRecords < 0) {
            EXPECT_EQ(hSHP, nullptr) << c.nLengthWords;
            // Does nothing after the expected refusal, but frees the handle if the open worked
            // after all.
            SHPClose(hSHP);
            continue;
        }
        ASSERT_NE(hSHP, nullptr) << c.nLengthWords;
        EXPECT_EQ(hSHP->nRecords, c.nRecords) << c.nLengthWords;
        SHPClose(hSHP);
    }
}

TEST(SHPOpen, AcceptsTheLargestRecordCount) {
    TempDir dir;
    const std::string base = dir / "big";
    WriteFile(base + ".shp", fixture::Header(50, SHPT_POINT));
    // The largest count accepted, claimed by a file of just 100 bytes. Opening it must not depend
    // on the entries being there.
    WriteFile(base + ".shx", fixture::Header(50 + 4 * 256000000u, SHPT_POINT));
    SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    EXPECT_EQ(hSHP->nRecords, 256000000);
    // None of the entries is in the file: every one reads as nothing.
    EXPECT_EQ(SHPReadObject(hSHP, 255999999), nullptr);
    // The read gave up before it set aside a buffer for the record.
    EXPECT_EQ(hSHP->nBufSize, 0);
    SHPClose(hSHP);
}

TEST(SHPOpen, TestsOnlyTheIndexFileCode) {
    // The codes 9994 (0x270A) and 9997 (0x270D) are accepted. The refused ones differ from the
    // first in a single byte, so between them they show that the full four bytes are compared.
    const std::pair<std::array<unsigned char, 4>, bool> aCases[] = {
        {{0, 0, 0x27, 0x0A}, true},  {{0, 0, 0x27, 0x0D}, true},  {{0, 0, 0x27, 0x0B}, false},
        {{1, 0, 0x27, 0x0A}, false}, {{0, 1, 0x27, 0x0A}, false}, {{0, 0, 0x28, 0x0A}, false},
    };
    TempDir dir;
    const std::string base = dir / "code";
    Bytes shp(100, 0xEE); // a main header damaged in every field but its length
    testutil::PutBE32(shp, 24, 50);
    WriteFile(base + ".shp", shp);
    for (const auto &[code, bOpens] : aCases) {
        Bytes shx = fixture::Header(50, SHPT_ARC);
        std::memcpy(shx.data(), code.data(), 4);
        WriteFile(base + ".shx", shx);
        SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
        EXPECT_EQ(hSHP != nullptr, bOpens) << int(code[0]) << " " << int(code[3]);
        if (hSHP) {
            // The main header is filled with 0xEE, so this type can only have come from the index.
            EXPECT_EQ(hSHP->nShapeType, SHPT_ARC);
        }
        SHPClose(hSHP);
    }
}

TEST(SHPOpen, TakesTypeFromTheLowByteAndBoundsInFileOrder) {
    TempDir dir;
    const std::string base = dir / "b";
    Bytes shx = fixture::Header(50, 0);
    testutil::PutLE32(shx, 32, 261);
    // Writes 1 to 8 into the eight slots, so a value names its place in the file. The main
    // header's bounds are left alone, which shows that the index supplies them.
    for (int i = 0; i < 8; i++)
        testutil::PutLEDouble(shx, 36 + 8 * i, i + 1);
    WriteFile(base + ".shp", fixture::Header(50, 0));
    WriteFile(base + ".shx", shx);
    SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    double adfMin[4], adfMax[4];
    int nType = 0;
    SHPGetInfo(hSHP, nullptr, &nType, adfMin, adfMax);
    EXPECT_EQ(nType, 5);
    // The file stores Xmin Ymin Xmax Ymax and then pairs for Z and M, so the minima are slots 1,
    // 2, 5, 7 and the maxima 3, 4, 6, 8.
    const double adfWantMin[] = {1, 2, 5, 7}, adfWantMax[] = {3, 4, 6, 8};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(adfMin[j], adfWantMin[j]);
        EXPECT_EQ(adfMax[j], adfWantMax[j]);
    }
    SHPClose(hSHP);
}

TEST(SHPOpen, RefusesMissingAndTruncatedFiles) {
    TempDir dir;
    const std::string base = dir / "t";
    EXPECT_EQ(SHPOpen(base.c_str(), "rb"), nullptr);
    WriteFile(base + ".shp", fixture::Header(50, 1));
    EXPECT_EQ(SHPOpen(base.c_str(), "rb"), nullptr); // no .shx
    Bytes shortHeader = fixture::Header(50, 1);
    // One byte short of a full header. The same bytes serve first as the index and then as the
    // main file, with the other file whole each time.
    shortHeader.resize(99);
    WriteFile(base + ".shx", shortHeader);
    EXPECT_EQ(SHPOpen(base.c_str(), "rb"), nullptr);
    WriteFile(base + ".shx", fixture::Header(50, 1));
    WriteFile(base + ".shp", shortHeader);
    EXPECT_EQ(SHPOpen(base.c_str(), "rb"), nullptr);
    // With both files whole the open works, so the refusals before it came from the short header
    // alone.
    WriteFile(base + ".shp", fixture::Header(50, 1));
    SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
    EXPECT_NE(hSHP, nullptr);
    SHPClose(hSHP);
    EXPECT_EQ(SHPOpen(nullptr, "rb"), nullptr);
    EXPECT_EQ(SHPOpen(base.c_str(), nullptr), nullptr);
}

TEST(SHPOpen, FindsEachFileUnderEitherCaseAndStripsAnyExtension) {
    TempDir dir;
    fixture::WritePair(dir / "roads", SHPT_POINT, {});
    // Only one file is renamed, so the pair is now in mixed case and each name must be looked up
    // separately.
    std::rename((dir / "roads.shp").c_str(), (dir / "roads.SHP").c_str());
    // The extension given is dropped, so even roads.dbf works, though no such file exists.
    for (const char *pszName : {"roads", "roads.dbf", "roads.SHP", "roads.shx"}) {
        SHPHandle hSHP = SHPOpen((dir / pszName).c_str(), "rb");
        EXPECT_NE(hSHP, nullptr) << pszName;
        SHPClose(hSHP);
    }
    // Neither .shp nor .SHP. The refusal needs a file system that tells upper from lower case.
    std::rename((dir / "roads.SHP").c_str(), (dir / "roads.sHP").c_str());
    EXPECT_EQ(SHPOpen((dir / "roads").c_str(), "rb"), nullptr);
}

TEST(SHPOpen, OnlyUpdateModesAllowWritingAndNoModeCreates) {
    TempDir dir;
    const std::string base = dir / "m";
    // No file exists yet, so even the modes that would create one for fopen must fail and leave
    // nothing behind.
    for (const char *pszMode : {"rb", "r", "w", "a", "wb", ""}) {
        EXPECT_EQ(SHPOpen(base.c_str(), pszMode), nullptr) << pszMode;
        EXPECT_TRUE(ReadFile(base + ".shp").empty());
    }
    fixture::WritePair(base, SHPT_POINT, {});
    // Modes other than the three update spellings open read-only. That includes "w", which does
    // not empty the file.
    const std::pair<const char *, bool> aModes[] = {
        {"rb", false}, {"r", false}, {"w", false}, {"a", false}, {"rb+", true}, {"r+b", true}, {"r+", true},
    };
    for (const auto &[pszMode, bWritable] : aModes) {
        testing::internal::CaptureStderr();
        SHPHandle hSHP = SHPOpen(base.c_str(), pszMode);
        ASSERT_NE(hSHP, nullptr) << pszMode;
        SHPObject *ps = MakePoint(1, 2);
        // 0 is the index of the first shape in an empty layer.
        EXPECT_EQ(SHPWriteObject(hSHP, -1, ps), bWritable ? 0 : -1) << pszMode;
        SHPDestroyObject(ps);
        SHPClose(hSHP);
        testing::internal::GetCapturedStderr();
        // Empties the layer again, so that the next writable mode also gets index 0.
        fixture::WritePair(base, SHPT_POINT, {});
    }
}

TEST(SHPGetInfo, SkipsNullOutputsAndNullHandles) {
    TempDir dir;
    SHPHandle hSHP = SHPCreate((dir / "g").c_str(), SHPT_POINT);
    ASSERT_NE(hSHP, nullptr);
    SHPGetInfo(hSHP, nullptr, nullptr, nullptr, nullptr);
    // One element more than the four that are written; the last must keep its 9.
    double adfMax[5] = {9, 9, 9, 9, 9};
    SHPGetInfo(hSHP, nullptr, nullptr, nullptr, adfMax);
    EXPECT_EQ(adfMax[0], 0.0);
    EXPECT_EQ(adfMax[3], 0.0);
    EXPECT_EQ(adfMax[4], 9.0);
    SHPClose(hSHP);
    int n = 7;
    SHPGetInfo(nullptr, &n, nullptr, nullptr, nullptr);
    // With a null handle the output keeps the value it had.
    EXPECT_EQ(n, 7);
    SHPClose(nullptr);
}

TEST(SHPClose, ReadOnlyHandleLeavesBothFilesUntouched) {
    TempDir dir;
    const std::string base = dir / "ro";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    ASSERT_NE(hSHP, nullptr);
    AppendPoints(hSHP, 3);
    SHPClose(hSHP);
    const Bytes shp = ReadFile(base + ".shp"), shx = ReadFile(base + ".shx");

    hSHP = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    int n = 0;
    SHPGetInfo(hSHP, &n, nullptr, nullptr, nullptr);
    EXPECT_EQ(n, 3);
    // Reads every record first, so that the comparison below covers a handle that was used and not
    // just opened.
    for (int i = 0; i < n; i++)
        SHPDestroyObject(SHPReadObject(hSHP, i));
    SHPClose(hSHP);
    EXPECT_EQ(ReadFile(base + ".shp"), shp);
    EXPECT_EQ(ReadFile(base + ".shx"), shx);
}

TEST(SHPClose, RewritesHeadersAndTheWholeIndex) {
    TempDir dir;
    const std::string base = dir / "idx";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    ASSERT_NE(hSHP, nullptr);
    // Two shapes from one handle and three from the next: the second close must write the entries
    // it found as well as its own.
    AppendPoints(hSHP, 2);
    SHPClose(hSHP);
    hSHP = SHPOpen(base.c_str(), "r+b");
    ASSERT_NE(hSHP, nullptr);
    AppendPoints(hSHP, 3);
    SHPClose(hSHP);

    const Bytes shp = ReadFile(base + ".shp"), shx = ReadFile(base + ".shx");
    ASSERT_EQ(shx.size(), 100u + 8 * 5);
    ASSERT_EQ(shp.size(), 100u + 28 * 5);
    // 50 words of header and 4 for each of five entries make 70.
    EXPECT_EQ(BE32(shx, 24), 50u + 4 * 5);
    EXPECT_EQ(BE32(shp, 24), shp.size() / 2);
    // Both headers agree but for the length field.
    for (size_t i = 0; i < 100; i++) {
        if (i < 24 || i >= 28) {
            EXPECT_EQ(shp[i], shx[i]) << i;
        }
    }
    // Offsets are in words: record 1 starts at byte 128 and is stored as 64. The length of 10
    // words is the 20 bytes of content without the record header, and record numbers start at 1.
    for (uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(BE32(shx, 100 + 8 * i), (100 + 28 * i) / 2) << i;
        EXPECT_EQ(BE32(shx, 104 + 8 * i), 10u) << i;
        EXPECT_EQ(BE32(shp, 100 + 28 * i), i + 1) << i; // record number
    }
    // Bounds land at 36.. in the order Xmin Ymin Xmax Ymax Zmin Zmax Mmin Mmax.
    EXPECT_EQ(testutil::LEDouble(shx, 36), 0.0);
    // The second round of appends went up to (2, 2), so the maxima at 52 (X) and 60 (Y) are 2.
    EXPECT_EQ(testutil::LEDouble(shx, 52), 2.0);
    EXPECT_EQ(testutil::LEDouble(shx, 60), 2.0);
}

TEST(SHPClose, WritesBoundsInFileOrder) {
    TempDir dir;
    const std::string base = dir / "bo";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_MULTIPOINTZ);
    ASSERT_NE(hSHP, nullptr);
    // Chosen so that the bounds come out as 1 to 8 in file order: X from 1 to 3, Y from 2 to 4, Z
    // from 5 to 6, M from 7 to 8.
    const double adfX[] = {1, 3}, adfY[] = {2, 4}, adfZ[] = {5, 6}, adfM[] = {7, 8};
    SHPObject *ps = SHPCreateObject(SHPT_MULTIPOINTZ, -1, 0, nullptr, nullptr, 2, adfX, adfY, adfZ, adfM);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 0);
    SHPDestroyObject(ps);
    SHPClose(hSHP);
    const Bytes shx = ReadFile(base + ".shx");
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(testutil::LEDouble(shx, 36 + 8 * i), i + 1.0) << i;
}

TEST(SHPOpen, IndexShorterThanItsHeaderSaysStillOpens) {
    TempDir dir;
    const std::string base = dir / "short";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    ASSERT_NE(hSHP, nullptr);
    AppendPoints(hSHP, 10);
    SHPClose(hSHP);
    Bytes shx = ReadFile(base + ".shx");
    // Claims 1000 entries where the file holds 10.
    testutil::PutBE32(shx, 24, 50 + 4 * 1000);
    WriteFile(base + ".shx", shx);

    hSHP = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    // The count follows the header, but only the entries really present can be read: 9 works, 10
    // and 999 give null.
    EXPECT_EQ(hSHP->nRecords, 1000);
    SHPObject *ps = SHPReadObject(hSHP, 9);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->padfX[0], 9.0);
    SHPDestroyObject(ps);
    // The arrays have room for the entries the file holds, no more.
    EXPECT_EQ(hSHP->nMaxRecords, 10);
    EXPECT_EQ(SHPReadObject(hSHP, 10), nullptr);
    EXPECT_EQ(SHPReadObject(hSHP, 999), nullptr);
    SHPClose(hSHP);
}

TEST(SHPOpen, UpdateHandleAppendsAfterTheRealEndOfAnUnderstatedFile) {
    TempDir dir;
    const std::string base = dir / "under";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    ASSERT_NE(hSHP, nullptr);
    AppendPoints(hSHP, 3);
    SHPClose(hSHP);
    Bytes shp = ReadFile(base + ".shp");
    testutil::PutBE32(shp, 24, 50); // claims no records at all
    WriteFile(base + ".shp", shp);

    hSHP = SHPOpen(base.c_str(), "r+b");
    ASSERT_NE(hSHP, nullptr);
    AppendPoints(hSHP, 1);
    // The new record goes to byte 184, the real end of the file. Trusting the header's 50 words
    // would put it at 100, over the first record.
    EXPECT_EQ(hSHP->panRecOffset[3], 100 + 3 * 28);
    SHPClose(hSHP);
    hSHP = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    for (int i = 0; i < 4; i++) {
        SHPObject *ps = SHPReadObject(hSHP, i);
        ASSERT_NE(ps, nullptr) << i;
        // Record 3 is (0, 0), because AppendPoints starts counting again. The first three must
        // still have their own values.
        EXPECT_EQ(ps->padfX[0], i == 3 ? 0.0 : i);
        SHPDestroyObject(ps);
    }
    SHPClose(hSHP);
}

TEST(SHPOpen, FailedAllocationsReturnNullAndLeakNothing) {
    TempDir dir;
    const std::string base = dir / "alloc";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    ASSERT_NE(hSHP, nullptr);
    AppendPoints(hSHP, 3);
    SHPClose(hSHP);
    constexpr long kMaxRuns = 1000; // far more than an open and a read allocate
    long k = 1;
    for (; k <= kMaxRuns; k++) {
        // Makes the k-th allocation of this run fail, so successive runs move the failure through
        // the open and then the read.
        ShpioFailAllocationAt(k);
        hSHP = SHPOpen(base.c_str(), "rb");
        SHPObject *ps = hSHP ? SHPReadObject(hSHP, 2) : nullptr;
        // Taken before the hook is set again, and the hook is switched off before the clean-up.
        // Both clean-up calls accept null, so they release whatever this run obtained.
        const long nSeen = ShpioAllocationsSeen();
        ShpioFailAllocationAt(0);
        SHPDestroyObject(ps);
        SHPClose(hSHP);
        // Fewer than k allocations means that none failed: the run must have succeeded, and every
        // earlier point has been tried.
        if (nSeen < k) {
            EXPECT_NE(ps, nullptr);
            break;
        }
        EXPECT_TRUE(hSHP == nullptr || ps == nullptr) << "allocation " << k;
    }
    // Without the break k would end at 1001, so this fails if the loop never reached a run free of
    // failures.
    EXPECT_LE(k, kMaxRuns) << "still allocating after " << kMaxRuns << " runs";
}

} // namespace
