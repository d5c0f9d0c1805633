// shpio rebuild-index: the index it writes is byte for byte the one the
// library writes, whatever happened to the old one; the old one is kept.
#include <gtest/gtest.h>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::Bytes;
using testutil::TempDir;

namespace {

// A layer of five arcs of different lengths.
void WriteArcs(const std::string &layer) {
    std::vector<Shape> shapes;
    for (int i = 0; i < 5; i++) {
        Shape s{SHPT_ARC, {0}};
        for (int k = 0; k <= i + 1; k++) {
            s.x.push_back(i + 0.5 * k);
            s.y.push_back(-k);
        }
        shapes.push_back(s);
    }
    WriteShapes(layer, SHPT_ARC, shapes);
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, {{"0"}, {"1"}, {"2"}, {"3"}, {"4"}});
}

void ExpectCheckPasses(const std::string &layer) {
    const Result r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

} // namespace

TEST(ToolRebuildIndex, MissingIndexComesBackByteForByte) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const Bytes original = testutil::ReadFile(layer + ".shx");
    std::filesystem::remove(layer + ".shx");

    const Result r = RunTool({"rebuild-index", layer + ".shp"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, layer + ".shx: 5 records indexed\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), original);
    EXPECT_FALSE(std::filesystem::exists(layer + ".shx.bak"));
    ExpectCheckPasses(layer);
}

TEST(ToolRebuildIndex, DamagedIndexIsKeptAsBak) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const Bytes original = testutil::ReadFile(layer + ".shx");
    Bytes damaged = original;
    damaged.resize(120);
    testutil::PutBE32(damaged, 100, 12345);
    testutil::WriteFile(layer + ".shx", damaged);
    std::filesystem::permissions(layer + ".shx", std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write |
                                                     std::filesystem::perms::group_read);

    Result r = RunTool({"rebuild-index", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, layer + ".shx: 5 records indexed\nold index kept as " + layer + ".shx.bak\n");
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), original);
    EXPECT_EQ(testutil::ReadFile(layer + ".shx.bak"), damaged);
    EXPECT_EQ(std::filesystem::status(layer + ".shx").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    ExpectCheckPasses(layer);

    // A second run finds nothing to do and touches nothing.
    r = RunTool({"rebuild-index", layer});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, layer + ".shx: already up to date (5 records); nothing written\n");
    EXPECT_EQ(testutil::ReadFile(layer + ".shx.bak"), damaged);

    // With a .bak in the way, a needed rebuild refuses rather than lose it.
    testutil::WriteFile(layer + ".shx", damaged);
    r = RunTool({"rebuild-index", layer});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(layer + ".shx.bak already exists"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), damaged);
    EXPECT_EQ(testutil::ReadFile(layer + ".shx.bak"), damaged);
}

TEST(ToolRebuildIndex, DeadSpaceLeftByRewritesIsPassedOver) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    {
        // Record 1 grows (it moves to the end; its old copy stays), record 3
        // shrinks in place (the tail of its old bytes stays behind it).
        SHPHandle h = SHPOpen(layer.c_str(), "rb+");
        ASSERT_NE(h, nullptr);
        const double x[] = {0, 1, 2, 3, 4, 5, 6, 7}, y[] = {7, 6, 5, 4, 3, 2, 1, 0};
        SHPObject *longer = SHPCreateSimpleObject(SHPT_ARC, 8, x, y, nullptr);
        SHPObject *shorter = SHPCreateSimpleObject(SHPT_ARC, 2, x, y, nullptr);
        EXPECT_EQ(SHPWriteObject(h, 1, longer), 1);
        EXPECT_EQ(SHPWriteObject(h, 3, shorter), 3);
        SHPDestroyObject(longer);
        SHPDestroyObject(shorter);
        SHPClose(h);
    }
    const Bytes written = testutil::ReadFile(layer + ".shx");
    std::filesystem::remove(layer + ".shx");

    const Result r = RunTool({"rebuild-index", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), written);
    EXPECT_NE(r.out.find("note: " + layer + ".shp: record number 2 appears more than once; its last copy"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("hold no record"), std::string::npos) << r.out;
    ExpectCheckPasses(layer);
}

TEST(ToolRebuildIndex, RecordsAfterAGapAreFoundWhateverItsSize) {
    // Bytes that hold no record between records 2 and 3 (left by another
    // writer, or damage): the records after them are found at their new
    // offsets, whether the gap keeps them on 4-byte boundaries or not.
    for (const size_t nGap : {2, 4, 6, 10, 30}) {
        SCOPED_TRACE("gap of " + std::to_string(nGap) + " bytes");
        TempDir dir;
        const std::string layer = dir / "arcs";
        WriteArcs(layer);
        Bytes expected = testutil::ReadFile(layer + ".shx");
        Bytes shp = testutil::ReadFile(layer + ".shp");
        const size_t at = 2 * size_t{testutil::BE32(expected, 100 + 2 * 8)};
        shp.insert(shp.begin() + static_cast<long>(at), nGap, 0);
        testutil::PutBE32(shp, 24, static_cast<uint32_t>(shp.size() / 2));
        testutil::WriteFile(layer + ".shp", shp);
        for (size_t k = 2; k < 5; k++)
            testutil::PutBE32(expected, 100 + 8 * k,
                              testutil::BE32(expected, 100 + 8 * k) + static_cast<uint32_t>(nGap / 2));
        std::filesystem::remove(layer + ".shx");

        const Result r = RunTool({"rebuild-index", layer});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(testutil::ReadFile(layer + ".shx"), expected);
    }
}

TEST(ToolRebuildIndex, RecordsPastAStaleHeaderAreRecovered) {
    // A writer that stopped before closing leaves the headers and the index
    // of an earlier state; the records it appended are still in the .shp.
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const Bytes complete = testutil::ReadFile(layer + ".shx");
    Bytes shp = testutil::ReadFile(layer + ".shp");
    const uint32_t nThreeRecordsWords = testutil::BE32(complete, 100 + 3 * 8);
    testutil::PutBE32(shp, 24, nThreeRecordsWords);
    testutil::WriteFile(layer + ".shp", shp);
    Bytes stale(complete.begin(), complete.begin() + 100 + 3 * 8);
    testutil::PutBE32(stale, 24, 50 + 4 * 3);
    testutil::PutBE32(stale, 24, 50 + 4 * 3);
    testutil::WriteFile(layer + ".shx", stale);

    const Result r = RunTool({"rebuild-index", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(layer + ".shx: 5 records indexed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("its header gives a file length of " + std::to_string(2 * nThreeRecordsWords) +
                         " bytes, the records end at byte " + std::to_string(shp.size())),
              std::string::npos)
        << r.out;
    const Bytes rebuilt = testutil::ReadFile(layer + ".shx");
    ASSERT_EQ(rebuilt.size(), complete.size());
    // Everything but the header's length fields, which come from the .shp
    // header as it stands, is the complete index.
    EXPECT_TRUE(std::equal(rebuilt.begin() + 100, rebuilt.end(), complete.begin() + 100));
    EXPECT_EQ(testutil::BE32(rebuilt, 24), 50u + 4 * 5);
}

TEST(ToolRebuildIndex, RefusesWhenRecordsAreLost) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const Bytes shx = testutil::ReadFile(layer + ".shx");
    Bytes shp = testutil::ReadFile(layer + ".shp");
    // Wipe record 2's header and counts: nothing says where it is any more.
    const size_t at = 2 * size_t{testutil::BE32(shx, 100 + 2 * 8)};
    std::fill(shp.begin() + static_cast<long>(at), shp.begin() + static_cast<long>(at) + 56, 0xEE);
    testutil::WriteFile(layer + ".shp", shp);

    const Result r = RunTool({"rebuild-index", layer});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot rebuild the index: no record numbered 3 was found"), std::string::npos) << r.err;
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), shx);
    EXPECT_FALSE(std::filesystem::exists(layer + ".shx.bak"));

    const Result tooShort = [&] {
        testutil::WriteFile(layer + ".shp", Bytes(40, 0));
        return RunTool({"rebuild-index", layer});
    }();
    EXPECT_EQ(tooShort.code, 1);
    EXPECT_NE(tooShort.err.find("too short for a shapefile header"), std::string::npos);
}

TEST(ToolRebuildIndex, UpperCaseFilesKeepTheirCase) {
    TempDir dir;
    WriteArcs(dir / "arcs");
    std::filesystem::rename(dir / "arcs.shp", dir / "ARCS.SHP");
    std::filesystem::rename(dir / "arcs.dbf", dir / "ARCS.DBF");
    const Bytes original = testutil::ReadFile(dir / "arcs.shx");
    std::filesystem::remove(dir / "arcs.shx");
    const Result r = RunTool({"rebuild-index", dir / "ARCS"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(testutil::ReadFile(dir / "ARCS.SHX"), original);
    ExpectCheckPasses(dir / "ARCS");
}
