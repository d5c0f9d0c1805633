// SHPOpenOrScan: a sound .shx is the index; a missing or damaged one gives
// way to a scan of the .shp that finds every record it holds, says why, and
// stops where the bytes hold no record that fits the file.  The layer check
// judges the .shx in the same words.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shp_fixture.h"
#include "shpio.h"
#include "test_util.h"

namespace {

using testutil::Bytes;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

constexpr int kRecords = 3;

// A point layer of kRecords records with a sound index at base.
void WritePoints(const std::string &base) {
    std::vector<Bytes> records;
    for (int i = 0; i < kRecords; i++)
        records.push_back(fixture::Contents().Int(SHPT_POINT).Doubles({1.0 * i, 2.0 * i}).bytes());
    fixture::WritePair(base, SHPT_POINT, records);
}

Bytes Cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

struct ScanCase {
    const char *pszName;
    std::function<void(Bytes &shp, Bytes &shx, bool &bWriteShx)> damage;
    int bScanned;
    const char *pszDamage;
    int nRecords;
    int64_t nTrailing; // bytes past the last record that fits
};

const ScanCase kCases[] = {
    {"sound", [](Bytes &, Bytes &, bool &) {}, 0, "", kRecords, 0},
    {"missing", [](Bytes &, Bytes &, bool &w) { w = false; }, 1, "", kRecords, 0},
    {"cut to 0 bytes", [](Bytes &, Bytes &x, bool &) { x = Cut(x, 0); }, 1,
     "too short for a shapefile index header (0 bytes)", kRecords, 0},
    {"cut to 50 bytes", [](Bytes &, Bytes &x, bool &) { x = Cut(x, 50); }, 1,
     "too short for a shapefile index header (50 bytes)", kRecords, 0},
    {"wrong file code", [](Bytes &, Bytes &x, bool &) { x[3] = 0x0B; }, 1,
     "not a shapefile index (file code 9995, expected 9994)", kRecords, 0},
    {"impossible count", [](Bytes &, Bytes &x, bool &) { testutil::PutBE32(x, 24, 10); }, 1,
     "its header gives an impossible record count (length field 10 words)", kRecords, 0},
    {"fewer entries than promised", [](Bytes &, Bytes &x, bool &) { x = Cut(x, 100 + 8 * 2); }, 1,
     "it holds 2 of the 3 index entries its header promises", kRecords, 0},
    // A record header whose record runs past the end: the scan stops there.
    {"trailing garbage",
     [](Bytes &s, Bytes &, bool &w) {
         w = false;
         const Bytes tail = {0, 0, 0, 9, 0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3};
         s.insert(s.end(), tail.begin(), tail.end());
     },
     1, "", kRecords, 11},
    // Only the header: no records, and nothing left over.
    {"no records", [](Bytes &s, Bytes &, bool &w) { s = Cut(s, 100); w = false; }, 1, "", 0, 0},
};

TEST(OpenOrScan, FindsTheRecordsWhateverTheIndex) {
    for (const ScanCase &c : kCases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        const std::string base = dir / "roads";
        WritePoints(base);
        Bytes shp = ReadFile(base + ".shp"), shx = ReadFile(base + ".shx");
        bool bWriteShx = true;
        c.damage(shp, shx, bWriteShx);
        WriteFile(base + ".shp", shp);
        std::remove((base + ".shx").c_str());
        if (bWriteShx)
            WriteFile(base + ".shx", shx);

        SHPIOClearLastError();
        SHPIndexScan scan;
        SHPHandle h = SHPOpenOrScan((base + ".shp").c_str(), (base + ".shx").c_str(), "roads.shp", "roads.shx", &scan);
        ASSERT_NE(h, nullptr) << SHPIOGetLastErrorMessage();
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_OK);
        EXPECT_EQ(scan.bScanned, c.bScanned);
        EXPECT_STREQ(scan.szDamage, c.pszDamage);
        EXPECT_EQ(scan.nRecords, c.nRecords);
        EXPECT_EQ(scan.nShpBytes, static_cast<int64_t>(shp.size()));
        EXPECT_EQ(scan.nScanEnd, c.bScanned ? static_cast<int64_t>(shp.size()) - c.nTrailing : 0);
        // Every record found reads, through the handle and through a reader.
        SHPReader reader = SHPCreateReader(h);
        ASSERT_NE(reader, nullptr);
        for (int i = 0; i < scan.nRecords; i++) {
            SHPObject *o = SHPReadObject(h, i);
            ASSERT_NE(o, nullptr) << i << ": " << SHPIOGetLastErrorMessage();
            EXPECT_EQ(o->padfX[0], 1.0 * i);
            SHPDestroyObject(o);
            ASSERT_NE(SHPReaderReadObject(reader, i), nullptr) << i;
        }
        SHPDestroyReader(reader);
        SHPClose(h);

        // The check judges the .shx in the same words.
        SHPIOCheckReport report{};
        ASSERT_TRUE(SHPIOCheckLayer(base.c_str(), nullptr, &report)) << SHPIOGetLastErrorMessage();
        EXPECT_EQ(report.bScanned, c.bScanned);
        EXPECT_STREQ(report.szIndexDamage, c.pszDamage);
        if (c.bScanned) {
            EXPECT_EQ(report.nScanEnd, scan.nScanEnd);
        }
        SHPIOFreeCheckReport(&report);
    }
}

TEST(OpenOrScan, NamesTheFilesAsGiven) {
    TempDir dir;
    const std::string base = dir / "roads";
    WritePoints(base);
    // Without a .shx path, its name follows the .shp's in the case of its
    // extension.
    SHPHandle h = SHPOpenOrScan((base + ".shp").c_str(), nullptr, "Roads.SHP", nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->pszShxName, "Roads.SHX");
    EXPECT_STREQ(h->pszShpName, "Roads.SHP");
    SHPClose(h);
}

// A .shp that cannot be scanned fails with the reason, naming it as given.
TEST(OpenOrScan, RefusesAShpThatHoldsNoLayer) {
    struct Refusal {
        const char *pszName;
        Bytes shp;
        int nCode;
        const char *pszMessage;
    };
    Bytes wrongCode = fixture::Header(50, SHPT_POINT);
    wrongCode[3] = 0x01;
    const Refusal cases[] = {
        {"empty", {}, SHPIO_ERR_DAMAGED, "Roads.shp: too short for a shapefile header (0 bytes)"},
        {"short", Bytes(60, 0), SHPIO_ERR_DAMAGED, "Roads.shp: too short for a shapefile header (60 bytes)"},
        {"wrong file code", wrongCode, SHPIO_ERR_DAMAGED, "Roads.shp: not a shapefile (file code 9985, expected 9994)"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        WriteFile(dir / "roads.shp", c.shp);
        SHPIndexScan scan;
        scan.bScanned = 7;
        EXPECT_EQ(SHPOpenOrScan((dir / "roads.shp").c_str(), nullptr, "Roads.shp", nullptr, &scan), nullptr);
        EXPECT_EQ(SHPIOGetLastError(), c.nCode);
        EXPECT_STREQ(SHPIOGetLastErrorMessage(), c.pszMessage);
        EXPECT_EQ(scan.bScanned, 0);
    }
    TempDir dir;
    EXPECT_EQ(SHPOpenOrScan((dir / "none.shp").c_str(), nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NOT_FOUND);
    EXPECT_EQ(SHPOpenOrScan(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

} // namespace
