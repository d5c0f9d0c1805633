// SHPIORecoverLayer and shpio::recover: what a writer that never closed
// leaves becomes a layer with equal counts, its report says what was found
// and done, and a layer that cannot be recovered is left as it was with
// the reason.  (tools/tests has the byte-level cases through shpio
// recover, and writers killed for real.)
#include <shpio.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

using testutil::Bytes;
using testutil::ReadFile;
using testutil::TempDir;

// Five points (i + 1, -i) and five rows; with nRowsWritten < 5 the table is
// left as a writer that was killed would leave it: its header's count 0,
// only the rows that reached the file.
void WriteLayer(const std::string &base, int nRowsWritten) {
    // The layer is first written and closed in full, whatever nRowsWritten says; the damage is
    // done to the finished table.
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    DBFHandle hDBF = DBFCreate(base.c_str());
    ASSERT_NE(hSHP, nullptr);
    ASSERT_NE(hDBF, nullptr);
    ASSERT_EQ(DBFAddField(hDBF, "ID", DBFT_INTEGER, 6, 0), 0);
    for (int i = 0; i < 5; i++) {
        const double x = i + 1, y = -i;
        SHPObject *ps = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
        ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), i);
        SHPDestroyObject(ps);
        ASSERT_EQ(DBFWriteIntegerAttribute(hDBF, i, 0, i), 1);
    }
    SHPClose(hSHP);
    DBFClose(hDBF);
    // Must follow the close, which would otherwise write the true count back.
    if (nRowsWritten < 5) {
        Bytes dbf = ReadFile(base + ".dbf");
        testutil::PutLE32(dbf, 4, 0);
        // 65 bytes are the 32 of the header, 32 for the one field and a terminator. A row takes 7,
        // a deletion flag and the 6 of ID, so three rows leave 65 + 21 = 86 bytes.
        dbf.resize(65 + 7 * static_cast<size_t>(nRowsWritten));
        testutil::WriteFile(base + ".dbf", dbf);
    }
}

TEST(SHPIORecoverLayer, KeepsTheCommonPrefixAndSaysWhatItDid) {
    TempDir dir;
    const std::string base = dir / "pts";
    WriteLayer(base, 3);
    const Bytes shp = ReadFile(base + ".shp");

    SHPIORecoveryReport r;
    // The name of one of its files stands for the whole layer, here the table.
    ASSERT_EQ(SHPIORecoverLayer((base + ".dbf").c_str(), &r), 1) << SHPIOGetLastErrorMessage();
    EXPECT_EQ(r.nShapes, 5);
    EXPECT_EQ(r.nRows, 3);
    // The smaller of the two counts wins: with 5 shapes and 3 rows, 3 features stay and 2 shapes
    // are cut.
    EXPECT_EQ(r.nFeatures, 3);
    EXPECT_EQ(r.nShapesCut, 2);
    EXPECT_EQ(r.nRowsCut, 0);
    EXPECT_EQ(r.nBytesPassedOver, 0);
    // The table is replaced although no row was cut, since its header claimed 0 rows.
    EXPECT_TRUE(r.bShpReplaced && r.bShxReplaced && r.bDbfReplaced);
    EXPECT_EQ(ReadFile(base + ".shp.bak"), shp);

    // The new .shp: three records of 28 bytes; bounds x 1..3, y -2..0.
    const Bytes now = ReadFile(base + ".shp");
    ASSERT_EQ(now.size(), 100u + 3 * 28);
    // The length field counts 16-bit words: 184 bytes make 92.
    EXPECT_EQ(testutil::BE32(now, 24), (100u + 3 * 28) / 2);
    // The order is Xmin, Ymin, Xmax, Ymax, then Z and M, which stay 0 for plain points. The bounds
    // must shrink with the cut, as the five points reached x 5 and y -4.
    const double adfBounds[8] = {1, -2, 3, 0, 0, 0, 0, 0};
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(testutil::LEDouble(now, 36 + 8 * k), adfBounds[k]) << k;
    // The records that stay are copied byte for byte from the old file.
    EXPECT_TRUE(std::equal(now.begin() + 100, now.end(), shp.begin() + 100));

    shpio::layer l = shpio::layer::open(base);
    EXPECT_EQ(l.size(), 3u);
    // Row i was given the ID i, so this shows that shapes and rows still pair up.
    EXPECT_EQ(l[2].get<std::int64_t>("ID"), 2);
    l.close();

    // A second run finds nothing to do. The backups of the first are still there and do not get in
    // its way, because no file needs replacing.
    const shpio::recovery_report again = shpio::recover(base);
    EXPECT_FALSE(again.changed());
    EXPECT_EQ(again.features, 3u);
    EXPECT_EQ(again.shapes, 3u);
    EXPECT_EQ(again.rows, 3u);
}

TEST(SHPIORecoverLayer, ALayerOfOneFileKeepsAllOfIt) {
    TempDir dir;
    const std::string base = dir / "pts";
    WriteLayer(base, 5);
    // With no table there is no row count to cut the shapes to, and with no index the .shp alone
    // has to supply the features.
    std::filesystem::remove(base + ".dbf");
    std::filesystem::remove(base + ".shx");
    const shpio::recovery_report r = shpio::recover(base);
    EXPECT_EQ(r.features, 5u);
    // Absent rather than 0, which would mean a table without rows.
    EXPECT_FALSE(r.rows.has_value());
    EXPECT_TRUE(r.shx_replaced && !r.shp_replaced);
    // There was no old index to keep, so no backup appears.
    EXPECT_FALSE(std::filesystem::exists(base + ".shx.bak"));
    EXPECT_EQ(shpio::layer::open(base).size(), 5u);
}

// Each refusal: its code, a message naming the file, no file changed.
TEST(SHPIORecoverLayer, WhatCannotBeRecoveredIsLeftAsItWas) {
    struct Case {
        const char *pszName;
        int nCode;
        const char *pszNamed;
        // Runs on a layer that could be recovered, five shapes and three rows, so the refusal
        // comes from what this changes.
        std::function<void(const std::string &)> prepare;
    };
    // Declared outside the table so that a lambda can set it by reference and the loop can close
    // it.
    SHPHandle hWriter = nullptr;
    const Case aCases[] = {
        {"no layer", SHPIO_ERR_NOT_FOUND, ": neither",
         [](const std::string &base) {
             for (const char *ext : {".shp", ".shx", ".dbf"})
                 std::filesystem::remove(base + ext);
         }},
        {"a writer holds it", SHPIO_ERR_LOCKED, ".shp: locked by another writer",
         [&](const std::string &base) { hWriter = SHPOpen(base.c_str(), "rb+"); }},
        {"a .bak in the way", SHPIO_ERR_IO, ".shp.bak already exists",
         [](const std::string &base) { testutil::WriteFile(base + ".shp.bak", {1}); }},
        {"a .shp too short", SHPIO_ERR_DAMAGED, ".shp: too short for a shapefile header",
         [](const std::string &base) { testutil::WriteFile(base + ".shp", Bytes(60, 0)); }},
        {"a table without room for fields", SHPIO_ERR_DAMAGED, ".dbf: header length 32",
         [](const std::string &base) {
             Bytes dbf = ReadFile(base + ".dbf");
             // The header length is a little-endian number at byte 8. It was 65, so changing the
             // low byte is enough, and 32 leaves no room for a field.
             dbf[8] = 32;
             testutil::WriteFile(base + ".dbf", dbf);
         }},
    };
    for (const Case &c : aCases) {
        TempDir dir;
        const std::string base = dir / "pts";
        WriteLayer(base, 3);
        c.prepare(base);
        const auto listing = [&] {
            std::vector<std::pair<std::string, Bytes>> files;
            for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(base).parent_path()))
                files.emplace_back(e.path().string(), ReadFile(e.path().string()));
            // Directory order is unspecified, so the list is sorted before it is compared. Names
            // are listed with contents, so a leftover temporary or backup file would show too.
            std::sort(files.begin(), files.end());
            return files;
        };
        // Taken after prepare, so its changes count as the state to be preserved.
        const auto before = listing();
        SHPIORecoveryReport r;
        EXPECT_EQ(SHPIORecoverLayer(base.c_str(), &r), 0) << c.pszName;
        EXPECT_EQ(SHPIOGetLastError(), c.nCode) << c.pszName << ": " << SHPIOGetLastErrorMessage();
        EXPECT_EQ(std::string(SHPIOGetLastErrorMessage()).rfind(base + c.pszNamed, 0), 0u)
            << c.pszName << ": " << SHPIOGetLastErrorMessage();
        EXPECT_EQ(listing(), before) << c.pszName;
        if (c.nCode == SHPIO_ERR_LOCKED) {
            // The C++ call reports the same refusal as an exception carrying the matching code.
            try {
                shpio::recover(base);
                ADD_FAILURE() << "shpio::recover did not throw";
            } catch (const shpio::error &e) {
                EXPECT_EQ(e.code(), shpio::errc::locked);
            }
        }
        SHPClose(hWriter);
        // Reset, or the next round would close the same handle again.
        hWriter = nullptr;
    }
    EXPECT_EQ(SHPIORecoverLayer(nullptr, nullptr), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

} // namespace
