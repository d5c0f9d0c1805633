// A layer whose .shx or .dbf holds fewer entries or records than its header
// claims opens read-only only.  shpio check names the damage and the
// command that repairs it; rebuild-index repairs the index, repair-table
// the table, each keeping the old file as .bak, and the layer opens for
// update again.
#include <gtest/gtest.h>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::Bytes;
using testutil::TempDir;

namespace {

void WriteLayer(const std::string &layer, int nRows) {
    std::vector<Shape> shapes;
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < nRows; i++) {
        shapes.push_back(Shape{SHPT_POINT, {}, {}, {i + 1.0}, {-1.0 - i}}); // (0, 0) would reset the bounds
        rows.push_back({std::to_string(i)});
    }
    WriteShapes(layer, SHPT_POINT, shapes);
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, rows);
}

bool OpensForUpdate(const std::string &layer) {
    SHPHandle h = SHPOpen(layer.c_str(), "rb+");
    DBFHandle d = DBFOpen(layer.c_str(), "rb+");
    const bool bBoth = h != nullptr && d != nullptr;
    SHPClose(h);
    DBFClose(d);
    return bBoth;
}

void Contains(const std::string &text, const std::string &part) {
    EXPECT_NE(text.find(part), std::string::npos) << "wanted\n  " << part << "\nin\n" << text;
}

} // namespace

TEST(ToolRepair, TableClaimingMoreRecordsThanItHolds) {
    TempDir dir;
    const std::string layer = dir / "points";
    WriteLayer(layer, 3);
    Bytes table = testutil::ReadFile(layer + ".dbf");
    testutil::PutLE32(table, 4, 1000000000);
    testutil::WriteFile(layer + ".dbf", table);
    ASSERT_FALSE(OpensForUpdate(layer));

    Result r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 1);
    Contains(r.out, layer + ".dbf: header promises 1000000000 records of 5 bytes");
    Contains(r.out, "the table opens read-only until it is repaired (shpio repair-table " + layer +
                        ".dbf sets the count to the 3 records it holds)");

    r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, layer + ".dbf: record count set to 3 (the header claimed 1000000000)\nold table kept as " +
                         layer + ".dbf.bak\n");
    Bytes expected = table;
    testutil::PutLE32(expected, 4, 3);
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf"), expected);
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf.bak"), table);
    EXPECT_TRUE(OpensForUpdate(layer));
    r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 0) << r.out;

    // Nothing left to do: nothing written, the backup untouched.
    r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, layer + ".dbf: already up to date (3 records); nothing written\n");
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf.bak"), table);
}

// Only whole records count; a record cut short stays in the file, past the
// count, and every byte but the count is kept.
TEST(ToolRepair, TableCutInsideARecordCountsItsWholeRecords) {
    TempDir dir;
    const std::string layer = dir / "points";
    WriteLayer(layer, 4);
    Bytes table = testutil::ReadFile(layer + ".dbf");
    table.resize(table.size() - 2);
    testutil::WriteFile(layer + ".dbf", table);
    const Result r = RunTool({"repair-table", layer + ".dbf"});
    EXPECT_EQ(r.code, 0) << r.err;
    Bytes expected = table;
    testutil::PutLE32(expected, 4, 3);
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf"), expected);
}

TEST(ToolRepair, TableRepairRefusesRatherThanLoseAnything) {
    TempDir dir;
    const std::string layer = dir / "points";
    WriteLayer(layer, 3);
    const Bytes sound = testutil::ReadFile(layer + ".dbf");

    // A backup in the way.
    Bytes claiming = sound;
    testutil::PutLE32(claiming, 4, 7);
    testutil::WriteFile(layer + ".dbf", claiming);
    testutil::WriteFile(layer + ".dbf.bak", {1, 2, 3});
    Result r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 2);
    Contains(r.err, ".dbf.bak already exists");
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf"), claiming);
    std::filesystem::remove(layer + ".dbf.bak");

    // A writer holds the table (one that claims fewer records than it
    // holds opens for update): repairing under it would send its writes
    // into the backup.
    Bytes understated = sound;
    testutil::PutLE32(understated, 4, 2);
    testutil::WriteFile(layer + ".dbf", understated);
    DBFHandle hWriter = DBFOpen(layer.c_str(), "rb+");
    ASSERT_NE(hWriter, nullptr);
    r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 2);
    Contains(r.err, "is open for update by another program");
    DBFClose(hWriter);
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf"), understated);
    EXPECT_FALSE(std::filesystem::exists(layer + ".dbf.bak"));

    // A layout that gives no way to count records.
    Bytes unusable = sound;
    unusable[8] = 32;
    unusable[9] = 0;
    testutil::WriteFile(layer + ".dbf", unusable);
    r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 1);
    Contains(r.err, "header length 32 leaves no room for fields; cannot count its records, nothing written");
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf"), unusable);
    EXPECT_FALSE(std::filesystem::exists(layer + ".dbf.bak"));
}

TEST(ToolRepair, IndexClaimingMoreEntriesThanItHolds) {
    TempDir dir;
    const std::string layer = dir / "points";
    WriteLayer(layer, 3);
    const Bytes sound = testutil::ReadFile(layer + ".shx");
    Bytes index = sound;
    testutil::PutBE32(index, 24, 50 + 4 * 76021997u);
    testutil::WriteFile(layer + ".shx", index);
    ASSERT_FALSE(OpensForUpdate(layer));

    Result r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 1);
    Contains(r.out, layer + ".shx: holds 3 index entries, its header promises 76021997; the layer opens read-only "
                            "until it is repaired (shpio rebuild-index " +
                        layer + ".shp writes a new index)");

    r = RunTool({"rebuild-index", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), sound);
    EXPECT_EQ(testutil::ReadFile(layer + ".shx.bak"), index);
    EXPECT_TRUE(OpensForUpdate(layer));
}

// rebuild-index does not replace an index that a writer holds open.
TEST(ToolRepair, IndexRebuildRefusesUnderAWriter) {
    TempDir dir;
    const std::string layer = dir / "points";
    WriteLayer(layer, 3);
    Bytes index = testutil::ReadFile(layer + ".shx");
    testutil::PutBE32(index, 100, 51); // entry 0 one word off
    testutil::WriteFile(layer + ".shx", index);
    SHPHandle hWriter = SHPOpen(layer.c_str(), "rb+");
    ASSERT_NE(hWriter, nullptr);
    const Result r = RunTool({"rebuild-index", layer});
    EXPECT_EQ(r.code, 2);
    Contains(r.err, "is open for update by another program");
    SHPClose(hWriter);
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), index);
    EXPECT_FALSE(std::filesystem::exists(layer + ".shx.bak"));
}
