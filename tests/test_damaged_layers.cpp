// Files whose headers claim more than they hold.  A claim may never make a
// handle allocate, read or write what the files do not hold: a short index
// or a short table opens read-only only, appends land at the real end of
// the .shp whatever its length field says, and an index entry that points
// past the data is not read.
#include <filesystem>
#include <string>
#include <vector>

#include "shp_fixture.h"
#include "shpio.h"
#include "test_dbf_util.h"
#include "test_util.h"

namespace {

using testutil::Bytes;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Contents of a SHPT_POINT record.
Bytes PointContents(double x, double y) { return fixture::Contents().Int(SHPT_POINT).Doubles({x, y}).bytes(); }

// The whole record (header and contents) the writer makes for point
// number iRecord + 1.
Bytes PointRecord(int iRecord, double x, double y) {
    Bytes rec(8, 0);
    testutil::PutBE32(rec, 0, static_cast<uint32_t>(iRecord + 1));
    testutil::PutBE32(rec, 4, 10);
    const Bytes contents = PointContents(x, y);
    rec.insert(rec.end(), contents.begin(), contents.end());
    return rec;
}

SHPObject *NewPoint(double x, double y) { return SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr); }

const char *const kUpdateModes[] = {"rb+", "r+b", "r+"};

// The first finding: a 108-byte .shx (one entry) claiming 76,021,997
// records.  An update handle would have written all of them back at close.
TEST(DamagedIndex, ShortIndexReadsButIsRefusedForUpdate) {
    TempDir dir;
    const std::string base = dir / "short";
    fixture::WritePair(base, SHPT_POINT, {PointContents(1, 2)});
    Bytes shx = ReadFile(base + ".shx");
    ASSERT_EQ(shx.size(), 108u);
    testutil::PutBE32(shx, 24, 50 + 4 * 76021997u);
    WriteFile(base + ".shx", shx);
    const Bytes shp = ReadFile(base + ".shp");

    for (const char *pszMode : kUpdateModes)
        EXPECT_EQ(SHPOpen(base.c_str(), pszMode), nullptr) << pszMode;

    SHPHandle h = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nRecords, 76021997);
    EXPECT_EQ(h->nMaxRecords, 1); // room for the one entry the file holds
    SHPObject *ps = SHPReadObject(h, 0);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->padfY[0], 2.0);
    SHPDestroyObject(ps);
    EXPECT_EQ(SHPReadObject(h, 1), nullptr);
    EXPECT_EQ(SHPReadObject(h, 76021996), nullptr);
    SHPClose(h);

    // Writes on such a read-only handle touch nothing, also when the claim
    // is small enough for an append to make room in the index arrays.
    testutil::PutBE32(shx, 24, 50 + 4 * 50);
    WriteFile(base + ".shx", shx);
    h = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    SHPObject *psPoint = NewPoint(5, 6);
    EXPECT_EQ(SHPWriteObject(h, -1, psPoint), -1);
    EXPECT_EQ(SHPWriteObject(h, 0, psPoint), -1);
    EXPECT_EQ(SHPWriteObject(h, 30, psPoint), -1);
    SHPDestroyObject(psPoint);
    EXPECT_EQ(h->nMaxRecords, 1);
    EXPECT_EQ(SHPReadObject(h, 30), nullptr);
    SHPClose(h);
    EXPECT_EQ(ReadFile(base + ".shx"), shx);
    EXPECT_EQ(ReadFile(base + ".shp"), shp);
}

// An index that holds every entry it claims, or more, opens for update; the
// boundary is exact.
TEST(DamagedIndex, IndexHoldingItsClaimOpensForUpdate) {
    TempDir dir;
    const std::string base = dir / "held";
    fixture::WritePair(base, SHPT_POINT, {PointContents(1, 2), PointContents(3, 4)});
    Bytes shx = ReadFile(base + ".shx");
    struct Case {
        uint32_t nClaimed;
        bool bOpens;
    };
    for (const Case &c : {Case{2, true}, Case{1, true}, Case{0, true}, Case{3, false}}) {
        testutil::PutBE32(shx, 24, 50 + 4 * c.nClaimed);
        WriteFile(base + ".shx", shx);
        SHPHandle h = SHPOpen(base.c_str(), "rb+");
        EXPECT_EQ(h != nullptr, c.bOpens) << c.nClaimed;
        if (h != nullptr) {
            EXPECT_EQ(h->nRecords, static_cast<int>(c.nClaimed));
            EXPECT_EQ(h->nMaxRecords, static_cast<int>(c.nClaimed));
        }
        SHPClose(h);
    }
}

// The third finding: a sound one-point layer whose .shp length field claims
// about 2 GB (0x3BFFFF00 words) for a 128-byte file.  The append goes to
// byte 128, and the close writes the real length.
TEST(OverstatedLength, AppendLandsAtTheRealEndOfTheFile) {
    TempDir dir;
    const std::string base = dir / "over";
    fixture::WritePair(base, SHPT_POINT, {PointContents(1, 2)});
    Bytes shp = ReadFile(base + ".shp");
    ASSERT_EQ(shp.size(), 128u);
    testutil::PutBE32(shp, 24, 0x3BFFFF00u);
    WriteFile(base + ".shp", shp);

    SHPHandle h = SHPOpen(base.c_str(), "rb+");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nFileSize, 128);
    SHPObject *ps = NewPoint(7, 8);
    EXPECT_EQ(SHPWriteObject(h, -1, ps), 1);
    SHPDestroyObject(ps);
    SHPClose(h);

    Bytes expected = shp;
    testutil::PutBE32(expected, 24, 156 / 2);
    const Bytes rec = PointRecord(1, 7, 8);
    expected.insert(expected.end(), rec.begin(), rec.end());
    // Bounds of the header: those of the new point, the only shape written.
    for (int i = 0; i < 8; i++)
        testutil::PutLEDouble(expected, 36 + 8 * i, i == 0 || i == 2 ? 7.0 : i == 1 || i == 3 ? 8.0 : 0.0);
    EXPECT_EQ(ReadFile(base + ".shp"), expected);
    const Bytes shx = ReadFile(base + ".shx");
    ASSERT_EQ(shx.size(), 116u);
    EXPECT_EQ(testutil::BE32(shx, 24), 58u);
    EXPECT_EQ(testutil::BE32(shx, 100), 50u);
    EXPECT_EQ(testutil::BE32(shx, 108), 64u);
    EXPECT_EQ(testutil::BE32(shx, 112), 10u);
}

// Index entries that point past the real end of the .shp are not read,
// before and after an append: no claim widens the record buffer beyond the
// bytes the file holds.
TEST(OverstatedLength, EntriesPastTheDataAreNotRead) {
    TempDir dir;
    const std::string base = dir / "gap";
    fixture::WritePair(base, SHPT_POINT, {PointContents(1, 2), PointContents(3, 4)});
    Bytes shp = ReadFile(base + ".shp");
    testutil::PutBE32(shp, 24, 0x3BFFFF00u);
    WriteFile(base + ".shp", shp);
    Bytes shx = ReadFile(base + ".shx");
    // Entry 1: about 1 GB into the claimed length, 0.7 GB long.
    testutil::PutBE32(shx, 108, 0x20000000u);
    testutil::PutBE32(shx, 112, 0x15CD0000u);
    WriteFile(base + ".shx", shx);

    SHPHandle h = SHPOpen(base.c_str(), "rb+");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(SHPReadObject(h, 1), nullptr);
    SHPObject *ps = NewPoint(7, 8);
    EXPECT_EQ(SHPWriteObject(h, -1, ps), 2);
    SHPDestroyObject(ps);
    EXPECT_EQ(SHPReadObject(h, 1), nullptr);
    for (int i : {0, 2}) {
        SHPObject *psBack = SHPReadObject(h, i);
        EXPECT_NE(psBack, nullptr) << i;
        SHPDestroyObject(psBack);
    }
    EXPECT_LE(h->nBufSize, 28);
    SHPClose(h);
    EXPECT_EQ(std::filesystem::file_size(base + ".shp"), 156u + 28u);
}

// The second finding: a 71-byte table (one record of six bytes) whose header
// claims 1,000,000,000 records.  One appended record would have made it a
// 6 GB sparse file.
TEST(DamagedTable, ShortTableReadsButIsRefusedForUpdate) {
    TempDir dir;
    const Bytes table =
        dbftest::CraftTable({{"NAME", 'C', 5, 0}}, {" alpha"}, dbftest::Layout{-1, -1, 1000000000LL});
    ASSERT_EQ(table.size(), 71u);
    WriteFile(dir / "t.dbf", table);

    for (const char *pszMode : kUpdateModes)
        EXPECT_EQ(DBFOpen((dir / "t").c_str(), pszMode), nullptr) << pszMode;

    DBFHandle h = DBFOpen((dir / "t").c_str(), "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DBFGetRecordCount(h), 1000000000);
    EXPECT_STREQ(DBFReadStringAttribute(h, 0, 0), "alpha");
    testing::internal::CaptureStderr();
    EXPECT_EQ(DBFReadStringAttribute(h, 1, 0), nullptr);
    EXPECT_EQ(DBFReadStringAttribute(h, 999999999, 0), nullptr);
    testing::internal::GetCapturedStderr();
    DBFClose(h);
    EXPECT_EQ(ReadFile(dir / "t.dbf"), table);
}

// How many records a table holds is counted in whole records after the
// header: an end-of-file marker is no record, a record cut short is none.
TEST(DamagedTable, UpdateNeedsEveryClaimedRecordWhole) {
    TempDir dir;
    const std::vector<std::string> records = {" ab", " cd", " ef"};
    struct Case {
        const char *pszWhat;
        long long nClaimed;
        int nCut;     // bytes cut from the end of the file
        bool bMarker; // an end-of-file marker 0x1A follows the records
        bool bOpens;
    };
    const Case aCases[] = {
        {"all there", 3, 0, false, true},
        {"fewer claimed", 2, 0, false, true},
        {"marker after the records", 3, 0, true, true},
        {"last record cut short", 3, 1, false, false},
        {"one more claimed", 4, 0, true, false},
    };
    for (const Case &c : aCases) {
        Bytes table = dbftest::CraftTable({{"A", 'C', 2, 0}}, records, dbftest::Layout{-1, -1, c.nClaimed});
        table.resize(table.size() - static_cast<size_t>(c.nCut));
        if (c.bMarker)
            table.push_back(0x1A);
        WriteFile(dir / "t.dbf", table);
        DBFHandle h = DBFOpen((dir / "t").c_str(), "rb+");
        EXPECT_EQ(h != nullptr, c.bOpens) << c.pszWhat;
        DBFClose(h);
        h = DBFOpen((dir / "t").c_str(), "rb");
        EXPECT_NE(h, nullptr) << c.pszWhat;
        DBFClose(h);
    }
}

} // namespace
