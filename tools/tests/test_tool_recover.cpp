// shpio recover (also rebuild-index and repair-table): whatever a writer or
// damage left, a layer that check passes and every reader opens, with the
// shapes and rows that can be matched, none made up; the old files kept as
// .bak; and nothing changed when there is nothing to do or the layer
// cannot be recovered.
#include <gtest/gtest.h>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::Bytes;
using testutil::TempDir;

namespace {

// A layer of five arcs of different lengths and a table of five rows.
void WriteArcs(const std::string &layer, int nRows = 5) {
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
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < nRows; i++)
        rows.push_back({std::to_string(i)});
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, rows);
}

void ExpectCheckPasses(const std::string &layer) {
    const Result r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

bool OpensForUpdate(const std::string &layer) {
    SHPHandle h = SHPOpen(layer.c_str(), "rb+");
    DBFHandle d = DBFOpen(layer.c_str(), "rb+");
    const bool bBoth = h != nullptr && d != nullptr && h->nRecords == DBFGetRecordCount(d);
    SHPClose(h);
    DBFClose(d);
    return bBoth;
}

void Contains(const std::string &text, const std::string &part) {
    EXPECT_NE(text.find(part), std::string::npos) << "wanted\n  " << part << "\nin\n" << text;
}

struct Files {
    Bytes shp, shx, dbf;
};

Files Read(const std::string &layer) {
    return {testutil::ReadFile(layer + ".shp"), testutil::ReadFile(layer + ".shx"),
            testutil::ReadFile(layer + ".dbf")};
}

} // namespace

TEST(ToolRecover, MissingIndexComesBackByteForByte) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const Files sound = Read(layer);
    std::filesystem::remove(layer + ".shx");

    const Result r = RunTool({"rebuild-index", layer + ".shp"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, layer + ": 5 features kept (5 shapes and 5 rows found)\n" + layer +
                         ".shx: a new index of the shapes kept\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), sound.shx);
    for (const char *ext : {".shp.bak", ".shx.bak", ".dbf.bak"})
        EXPECT_FALSE(std::filesystem::exists(layer + ext)) << ext;
    EXPECT_EQ(Read(layer).shp, sound.shp);
    ExpectCheckPasses(layer);
}

TEST(ToolRecover, DamagedIndexIsKeptAsBakAndASecondRunChangesNothing) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const Bytes original = testutil::ReadFile(layer + ".shx");
    Bytes damaged = original;
    damaged.resize(120);
    testutil::PutBE32(damaged, 100, 12345);
    testutil::WriteFile(layer + ".shx", damaged);
    const auto perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                       std::filesystem::perms::group_read;
    std::filesystem::permissions(layer + ".shx", perms);

    Result r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    Contains(r.out, layer + ".shx: a new index of the shapes kept; the old file is kept as " + layer + ".shx.bak\n");
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), original);
    EXPECT_EQ(testutil::ReadFile(layer + ".shx.bak"), damaged);
    EXPECT_EQ(std::filesystem::status(layer + ".shx").permissions(), perms);
    ExpectCheckPasses(layer);

    r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, layer + ": already consistent (5 features); nothing changed\n");
    EXPECT_EQ(testutil::ReadFile(layer + ".shx.bak"), damaged);

    // With a .bak in the way, a needed recovery refuses rather than lose it.
    testutil::WriteFile(layer + ".shx", damaged);
    r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 2);
    Contains(r.err, layer + ".shx.bak already exists");
    EXPECT_EQ(testutil::ReadFile(layer + ".shx"), damaged);
}

// A rewrite leaves dead space (a record that grew moved to the end, one
// that shrank left its tail): the recovered .shp holds the records as they
// are now, back to back.
TEST(ToolRecover, DeadSpaceLeftByRewritesIsPassedOver) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const double x[] = {0, 1, 2, 3, 4, 5, 6, 7}, y[] = {7, 6, 5, 4, 3, 2, 1, 0};
    {
        SHPHandle h = SHPOpen(layer.c_str(), "rb+");
        ASSERT_NE(h, nullptr);
        SHPObject *longer = SHPCreateSimpleObject(SHPT_ARC, 8, x, y, nullptr);
        SHPObject *shorter = SHPCreateSimpleObject(SHPT_ARC, 2, x, y, nullptr);
        EXPECT_EQ(SHPWriteObject(h, 1, longer), 1);
        EXPECT_EQ(SHPWriteObject(h, 3, shorter), 3);
        SHPDestroyObject(longer);
        SHPDestroyObject(shorter);
        SHPClose(h);
    }
    const Files rewritten = Read(layer);
    std::filesystem::remove(layer + ".shx");

    const Result r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    Contains(r.out, "note: " + layer + ".shp: 1 record number appears more than once; the last copy of each is kept");
    Contains(r.out, "hold no whole record");
    EXPECT_EQ(testutil::ReadFile(layer + ".shp.bak"), rewritten.shp);
    ExpectCheckPasses(layer);
    // Every shape as the rewrites left it, and none of the dead bytes.
    SHPHandle h = SHPOpen(layer.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nRecords, 5);
    const int anVertices[] = {2, 8, 4, 2, 6};
    int64_t nBytes = 100;
    for (int i = 0; i < 5; i++) {
        SHPObject *ps = SHPReadObject(h, i);
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(ps->nVertices, anVertices[i]) << i;
        nBytes += 8 + 44 + 4 + 16 * ps->nVertices;
        SHPDestroyObject(ps);
    }
    SHPClose(h);
    EXPECT_EQ(static_cast<int64_t>(testutil::ReadFile(layer + ".shp").size()), nBytes);
}

TEST(ToolRecover, RecordsAfterAGapAreFoundWhateverItsSize) {
    // Bytes that hold no record between records 2 and 3 (left by another
    // writer, or damage): the records after them are found, whether the
    // gap keeps them on 4-byte boundaries or not, and the recovered layer
    // is the one before the gap.
    for (const size_t nGap : {2, 4, 6, 10, 30}) {
        SCOPED_TRACE("gap of " + std::to_string(nGap) + " bytes");
        TempDir dir;
        const std::string layer = dir / "arcs";
        WriteArcs(layer);
        const Files sound = Read(layer);
        Bytes shp = sound.shp;
        const size_t at = 2 * size_t{testutil::BE32(sound.shx, 100 + 2 * 8)};
        shp.insert(shp.begin() + static_cast<long>(at), nGap, 0);
        testutil::PutBE32(shp, 24, static_cast<uint32_t>(shp.size() / 2));
        testutil::WriteFile(layer + ".shp", shp);
        std::filesystem::remove(layer + ".shx");

        const Result r = RunTool({"rebuild-index", layer});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        Contains(r.out, std::to_string(nGap) + " bytes hold no whole record");
        EXPECT_EQ(Read(layer).shx, sound.shx);
        EXPECT_EQ(Read(layer).shp, sound.shp);
        EXPECT_EQ(testutil::ReadFile(layer + ".shp.bak"), shp);
    }
}

TEST(ToolRecover, RecordsPastAStaleHeaderAreRecovered) {
    // A writer that stopped before closing leaves the headers and the index
    // of an earlier state; the records it appended are still in the .shp.
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const Files complete = Read(layer);
    Bytes shp = complete.shp;
    const uint32_t nThreeRecordsWords = testutil::BE32(complete.shx, 100 + 3 * 8);
    testutil::PutBE32(shp, 24, nThreeRecordsWords);
    for (int k = 36; k < 100; k++)
        shp[k] = 0; // the bounds of SHPCreate
    testutil::WriteFile(layer + ".shp", shp);
    Bytes stale(complete.shx.begin(), complete.shx.begin() + 100 + 3 * 8);
    testutil::PutBE32(stale, 24, 50 + 4 * 3);
    testutil::WriteFile(layer + ".shx", stale);

    const Result r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    Contains(r.out, layer + ".shp: length and bounds computed from the shapes kept");
    // Byte for byte what the writer's close would have written.
    EXPECT_EQ(Read(layer).shp, complete.shp);
    EXPECT_EQ(Read(layer).shx, complete.shx);
    EXPECT_EQ(testutil::ReadFile(layer + ".shp.bak"), shp);
}

TEST(ToolRecover, RefusesWhenRecordsCannotBeMatched) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    const Files before = [&] {
        Files f = Read(layer);
        // Wipe record 2's header and counts: nothing says where it is any
        // more, and the records after it would take the wrong rows.
        const size_t at = 2 * size_t{testutil::BE32(f.shx, 100 + 2 * 8)};
        std::fill(f.shp.begin() + static_cast<long>(at), f.shp.begin() + static_cast<long>(at) + 56, 0xEE);
        testutil::WriteFile(layer + ".shp", f.shp);
        return f;
    }();

    Result r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 1);
    Contains(r.err, "no record numbered 3 was found (records are numbered up to 5); nothing changed");
    EXPECT_EQ(Read(layer).shp, before.shp);
    EXPECT_EQ(Read(layer).shx, before.shx);
    EXPECT_FALSE(std::filesystem::exists(layer + ".shx.bak"));

    testutil::WriteFile(layer + ".shp", Bytes(40, 0));
    r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 1);
    Contains(r.err, "too short for a shapefile header (40 bytes)");

    // A table whose layout gives no way to count its rows.
    WriteArcs(layer);
    Bytes unusable = testutil::ReadFile(layer + ".dbf");
    unusable[8] = 32;
    unusable[9] = 0;
    testutil::WriteFile(layer + ".dbf", unusable);
    r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 1);
    Contains(r.err, "header length 32 leaves no room for fields; nothing changed");
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf"), unusable);
    EXPECT_FALSE(std::filesystem::exists(layer + ".dbf.bak"));
}

TEST(ToolRecover, UpperCaseFilesKeepTheirCase) {
    TempDir dir;
    WriteArcs(dir / "arcs");
    std::filesystem::rename(dir / "arcs.shp", dir / "ARCS.SHP");
    std::filesystem::rename(dir / "arcs.dbf", dir / "ARCS.DBF");
    const Bytes original = testutil::ReadFile(dir / "arcs.shx");
    std::filesystem::remove(dir / "arcs.shx");
    const Result r = RunTool({"recover", dir / "ARCS"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(testutil::ReadFile(dir / "ARCS.SHX"), original);
    ExpectCheckPasses(dir / "ARCS");
}

// A table that claims more rows than it holds opens read-only; check says
// so and names the command; recover sets the count.
TEST(ToolRecover, TableClaimingMoreRecordsThanItHolds) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    Bytes table = testutil::ReadFile(layer + ".dbf");
    testutil::PutLE32(table, 4, 1000000000);
    testutil::WriteFile(layer + ".dbf", table);
    ASSERT_FALSE(OpensForUpdate(layer));

    Result r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 1);
    Contains(r.out, layer + ".dbf: header promises 1000000000 records of 5 bytes");
    Contains(r.out, "the table opens read-only until it is repaired (shpio recover " + layer +
                        ".dbf sets the count to the 5 records it holds)");

    r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    Contains(r.out, layer + ".dbf: record count set to 5; the old file is kept as " + layer + ".dbf.bak");
    Bytes expected = table;
    testutil::PutLE32(expected, 4, 5);
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf"), expected);
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf.bak"), table);
    EXPECT_TRUE(OpensForUpdate(layer));
    ExpectCheckPasses(layer);
}

// The crash case: shapes and rows reached their files in different
// numbers, and a row was cut short.  The layer keeps their common prefix.
TEST(ToolRecover, ShapesAndRowsAreCutToTheirCommonPrefix) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer, 4);
    const Files before = Read(layer);
    Bytes table = before.dbf;
    table.resize(table.size() - 2); // 3 whole rows and part of the fourth
    testutil::PutLE32(table, 4, 0);  // the count of a table never closed
    testutil::WriteFile(layer + ".dbf", table);

    const Result r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    Contains(r.out, layer + ": 3 features kept (5 shapes and 3 rows found)\n");
    Contains(r.out, layer + ".shp: 2 shapes past the last row left out, length and bounds computed from the shapes "
                            "kept; the old file is kept as " + layer + ".shp.bak\n");
    Contains(r.out, layer + ".dbf: record count set to 3;");
    EXPECT_EQ(testutil::ReadFile(layer + ".shp.bak"), before.shp);
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf.bak"), table);
    ExpectCheckPasses(layer);
    EXPECT_TRUE(OpensForUpdate(layer));
    const Files after = Read(layer);
    // The .shp: its first three records as they were, its header's length
    // and bounds those of arcs 0 to 2 (x from 0 to 3.5, y from -3 to 0).
    const size_t nEnd = 2 * size_t{testutil::BE32(before.shx, 100 + 3 * 8)};
    ASSERT_EQ(after.shp.size(), nEnd);
    EXPECT_TRUE(std::equal(after.shp.begin() + 100, after.shp.end(), before.shp.begin() + 100));
    EXPECT_EQ(testutil::BE32(after.shp, 24), nEnd / 2);
    EXPECT_EQ(testutil::LEDouble(after.shp, 36), 0.0);
    EXPECT_EQ(testutil::LEDouble(after.shp, 52), 3.5);
    EXPECT_EQ(testutil::LEDouble(after.shp, 44), -3.0);
    EXPECT_EQ(testutil::LEDouble(after.shp, 60), 0.0);
    EXPECT_EQ(after.dbf.size(), table.size() - 5 + 2);
}

// A table whose writer ended before its first value holds one byte: its
// fields are not known, so no row survives; the shapes go to the .bak.
TEST(ToolRecover, ATableThatNeverGotAValueBecomesAnEmptyOne) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    testutil::WriteFile(layer + ".dbf", Bytes{0});
    const Result r = RunTool({"recover", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    Contains(r.out, layer + ": 0 features kept (5 shapes and 0 rows found)\n");
    ExpectCheckPasses(layer);
    EXPECT_TRUE(OpensForUpdate(layer));
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf").size(), 33u);
}

// Nothing is replaced under a writer: its later writes would go to the
// backup.
TEST(ToolRecover, RefusesUnderAWriter) {
    TempDir dir;
    const std::string layer = dir / "arcs";
    WriteArcs(layer);
    Bytes index = testutil::ReadFile(layer + ".shx");
    testutil::PutBE32(index, 100, 51); // entry 0 one word off
    testutil::WriteFile(layer + ".shx", index);
    for (const bool bTable : {false, true}) {
        SHPHandle hSHP = bTable ? nullptr : SHPOpen(layer.c_str(), "rb+");
        DBFHandle hDBF = bTable ? DBFOpen(layer.c_str(), "rb+") : nullptr;
        ASSERT_TRUE(hSHP != nullptr || hDBF != nullptr);
        const Result r = RunTool({"recover", layer});
        EXPECT_EQ(r.code, 2);
        Contains(r.err, bTable ? ".dbf: locked by another writer" : ".shp: locked by another writer");
        SHPClose(hSHP);
        DBFClose(hDBF);
        EXPECT_EQ(testutil::ReadFile(layer + ".shx"), index);
        EXPECT_FALSE(std::filesystem::exists(layer + ".shx.bak"));
    }
}
