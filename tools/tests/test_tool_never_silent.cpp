// Layers whose side files, index or table once gave output that was wrong
// without saying so: side files that cannot be read or are empty, names in
// mixed case, a damaged index, deleted records.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool_test_util.h"

namespace {

using namespace tooltest;
using testutil::TempDir;

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A side file that exists but cannot be read stops every reading command,
// naming it, unless the user says to go on without it.  (A folder in its
// place cannot be read by anyone, root included.)
TEST(ToolSideFiles, UnreadableOnesStopTheCommandUnlessToldToGoOn) {
    TempDir dir;
    const std::string layer = dir / "nc";
    WriteParcels(layer);
    // Every command that uses the file; dump and csv have no use for a .prj.
    const std::vector<std::pair<std::string, std::vector<std::string>>> aUses = {
        {".prj", {"info", "check", "geojson"}}, {".cpg", {"info", "dump", "check", "geojson", "csv"}}};
    for (const auto &[ext, commands] : aUses) {
        std::filesystem::create_directory(layer + ext);
        for (const std::string &cmd : commands) {
            Result r = RunTool({cmd, layer});
            EXPECT_EQ(r.code, 2) << cmd << ext;
            EXPECT_EQ(r.out, "") << cmd << ext;
            EXPECT_EQ(r.err, "shpio: cannot read " + layer + ext +
                                 ": is a directory (--ignore-unreadable-side-files goes on without it)\n")
                << cmd << ext;
            r = RunTool({cmd, layer, "--ignore-unreadable-side-files"});
            EXPECT_LE(r.code, 1) << cmd << ext << r.err;
            EXPECT_NE(r.out, "") << cmd << ext;
            EXPECT_EQ(Count(r.err, "warning: cannot read " + layer + ext + ": is a directory; going on without it"),
                      cmd == "check" || (cmd == "info" && ext == ".prj") ? 0u : 1u)
                << cmd << ext << r.err;
            if (cmd == "info") {
                EXPECT_TRUE(Has(r.out, layer + ext + ": cannot be read (is a directory); taken as none")) << r.out;
            }
        }
        std::filesystem::remove(layer + ext);
    }
    // One too large to be what it says is refused alike.
    testutil::WriteFile(layer + ".prj", Bytes(65 * 1024, 'x'));
    const Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, "cannot read " + layer + ".prj: larger than 64 KiB, more than a .prj holds")) << r.err;
}

TEST(ToolSideFiles, AnEmptyPrjIsNoPrjSaidOnceAndCheckReportsIt) {
    TempDir dir;
    const std::string layer = dir / "nc";
    WriteParcels(layer);
    testutil::WriteFile(layer + ".prj", Bytes{' ', '\r', '\n'});
    Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "shpio: " + layer + ".prj is empty; read as no .prj\n");
    EXPECT_TRUE(Has(r.out, "\"coordinates\":[[[0,0],[10,0]")) << r.out;

    r = RunTool({"info", layer});
    EXPECT_TRUE(Has(r.out, "projection: " + layer + ".prj: empty (read as no .prj)\n")) << r.out;
    EXPECT_EQ(r.err, "");

    r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.out, layer + ".prj: empty; read as no .prj, so the coordinates' system is unknown\n")) << r.out;

    testutil::WriteFile(layer + ".cpg", Bytes{});
    std::filesystem::remove(layer + ".prj");
    r = RunTool({"check", layer});
    EXPECT_TRUE(Has(r.out, layer + ".cpg: empty; read as no .cpg\n")) << r.out;
    r = RunTool({"csv", layer});
    EXPECT_EQ(r.err, "shpio: " + layer + ".cpg is empty; read as no .cpg\n");
}

// Nc.shp, Nc.shx and NC.DBF once gave features without properties.
TEST(ToolLayerNames, SideFilesAreFoundWhateverTheirCase) {
    TempDir dir;
    WriteParcels(dir / "src");
    const std::string layer = dir / "Nc";
    std::filesystem::rename(dir / "src.shp", dir / "Nc.shp");
    std::filesystem::rename(dir / "src.shx", dir / "nC.ShX");
    std::filesystem::rename(dir / "src.dbf", dir / "NC.DBF");
    testutil::WriteFile(dir / "nc.Cpg", Bytes{'L', 'A', 'T', 'I', 'N', '1'});
    Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Has(r.out, "\"NAME\":\"Triangle\"")) << r.out;
    r = RunTool({"info", dir / "nc.shp"});
    EXPECT_TRUE(Has(r.out, "table:      " + dir / "NC.DBF" + ", 3 records")) << r.out;
    EXPECT_TRUE(Has(r.out, "code page:  " + dir / "nc.Cpg" + ": LATIN1")) << r.out;
    r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 0) << r.out << r.err;

    // Two spellings of one file: the one spelt as the layer was named is
    // read, and standard error says which, once.
    testutil::WriteFile(dir / "Nc.dbf", testutil::ReadFile(dir / "NC.DBF"));
    r = RunTool({"csv", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "shpio: " + dir / "Nc.dbf" + " and " + dir / "NC.DBF" + " differ only in case; reading " +
                         dir / "Nc.dbf" + "\n");
}

// An index cut to a few entries once gave 50 of 100 features; one of 0 or
// 50 bytes failed every command, while a missing one was scanned.
TEST(ToolDamagedIndex, IsReadLikeAMissingOneAndNoRecordIsLost) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    const Bytes whole = testutil::ReadFile(layer + ".shx");
    struct Case {
        size_t nBytes;
        const char *pszWhy;
    };
    const Case aCases[] = {
        {0, "too short for a shapefile index header (0 bytes)"},
        {50, "too short for a shapefile index header (50 bytes)"},
        {116, "it holds 2 of the 3 index entries its header promises"},
    };
    for (const Case &c : aCases) {
        testutil::WriteFile(layer + ".shx", Bytes(whole.begin(), whole.begin() + static_cast<long>(c.nBytes)));
        const std::string note = layer + ".shx is damaged (" + c.pszWhy + "); 3 records read by a sequential scan of " +
                                 layer + ".shp instead (shpio recover " + layer + ".shp writes a new index)";
        Result r = RunTool({"geojson", layer});
        EXPECT_EQ(r.code, 0) << c.nBytes << r.err;
        EXPECT_EQ(r.err, "shpio: " + note + "\n") << c.nBytes;
        EXPECT_EQ(Count(r.out, "\"type\":\"Feature\""), 3u) << c.nBytes;
        r = RunTool({"csv", layer, "--wkt"});
        EXPECT_EQ(r.code, 0) << c.nBytes << r.err;
        EXPECT_EQ(Count(r.out, "\r\n"), 4u) << c.nBytes << r.out;
        EXPECT_FALSE(Has(r.err, "has 2")) << r.err;
        r = RunTool({"info", layer});
        EXPECT_EQ(r.code, 1) << c.nBytes;
        EXPECT_TRUE(Has(r.out, "records:    3\nwarning:    " + layer + ".shx is damaged (" + c.pszWhy + ")"))
            << r.out;
        r = RunTool({"check", layer});
        EXPECT_EQ(r.code, 1);
        EXPECT_FALSE(Has(r.out, "dbf: has 3 records")) << r.out; // every record is checked
    }
    testutil::WriteFile(layer + ".shx", whole);
}

// Rows the table marks deleted once came out as live features.
TEST(ToolDeletedRecords, AreLeftOutCountedAndKeptOnRequest) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    {
        DBFHandle h = DBFOpen(layer.c_str(), "rb+");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(DBFMarkRecordDeleted(h, 0, 1), 1);
        DBFClose(h);
    }
    const std::string told = "shpio: 1 deleted record left out (--include-deleted keeps it)\n";
    Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, told);
    EXPECT_EQ(Count(r.out, "\"type\":\"Feature\""), 2u);
    EXPECT_FALSE(Has(r.out, "North")) << r.out;
    r = RunTool({"geojson", layer, "--include-deleted"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Count(r.out, "\"type\":\"Feature\""), 3u);

    r = RunTool({"csv", layer});
    EXPECT_EQ(r.err, told);
    EXPECT_EQ(r.out, "NAME,COUNT,AREA,OWNED,SINCE\r\n,,,,\r\nTriangle,-3,40.000,false,2024-02-29\r\n");
    r = RunTool({"csv", layer, "--include-deleted"});
    EXPECT_TRUE(Has(r.out, "North")) << r.out;

    for (const std::vector<std::string> &args : {std::vector<std::string>{"dump", layer},
                                                  std::vector<std::string>{"dump", layer, "--shapes"}}) {
        r = RunTool(args);
        EXPECT_EQ(r.err, told);
        EXPECT_FALSE(Has(r.out, "record 0\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "record 1\n")) << r.out;
    }
    r = RunTool({"dump", layer, "--include-deleted"});
    EXPECT_TRUE(Has(r.out, "record 0 (deleted)\n")) << r.out;

    r = RunTool({"info", layer});
    EXPECT_TRUE(Has(r.out, "parcels.dbf, 3 records, 1 deleted, 5 fields")) << r.out;
    r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Has(r.out, layer + ".dbf: note: 1 record is marked deleted; the outputs leave them out "
                                   "(--include-deleted keeps them)\n"))
        << r.out;
}

} // namespace

namespace {

uint32_t BE32(const Bytes &b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// The cases of a table that once came out wrong without a word, each with
// what geojson, csv, info or check now make of it.
TEST(ToolConsistency, TableValuesFollowOneRuleAndAreSaid) {
    TempDir dir;
    const std::string layer = dir / "values";
    WriteShapes(layer, SHPT_POINT, std::vector<Shape>(3, Shape{SHPT_POINT, {}, {}, {1}, {2}}));
    WriteTable(layer, {{"DAY", DBFT_DATE, 8, 0}, {"BIG", DBFT_DOUBLE, 20, 3}, {"TINY", DBFT_DOUBLE, 12, 0}},
               {{"20200230", "=9007199254740993.000", "=1E-400"},
                {"20200229", "=-9007199254740995.50", "=2.5"},
                {"=2020-1-1", "=12.000", "=0e-5"}});
    // Impossible dates are null in geojson and empty in csv alike, and both
    // say how many values they could not write.
    Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "\"DAY\":null,\"BIG\":9007199254740993,\"TINY\":null}")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"DAY\":\"2020-02-29\",\"BIG\":-9007199254740995.5,\"TINY\":2.5}")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"DAY\":null,\"BIG\":12,\"TINY\":0}")) << r.out;
    EXPECT_EQ(r.err, "shpio: 3 values are no number or no day of the calendar, written as null (shpio check " +
                         layer + " lists them)\n");
    r = RunTool({"csv", layer});
    EXPECT_EQ(r.out, "DAY,BIG,TINY\r\n,9007199254740993.000,\r\n2020-02-29,-9007199254740995.50,2.5\r\n,12.000,0e-5\r\n");
    EXPECT_EQ(r.err, "shpio: 3 values are no number or no day of the calendar, written as empty cells (shpio check " +
                         layer + " lists them)\n");
    r = RunTool({"check", layer});
    EXPECT_TRUE(Has(r.out, "record 0: field TINY holds \"1E-400\", a number too small for a double (it would read as "
                           "0); geojson writes null, csv an empty cell"))
        << r.out;

    // A header that claims 10^9 records is said by info too.
    Bytes dbf = testutil::ReadFile(layer + ".dbf");
    testutil::PutLE32(dbf, 4, 1000000000);
    testutil::WriteFile(layer + ".dbf", dbf);
    r = RunTool({"info", layer});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.out, "warning:    " + layer + ".dbf holds 3 of the 1000000000 records its header promises; the "
                           "rest cannot be read (shpio repair-table " + layer + ".dbf sets the count)\n" +
                           "warning:    " + layer + ".dbf has 1000000000 records, " + layer + ".shp has 3\n"))
        << r.out;
}

// A table whose header gives a record length of 0 over sound descriptors
// (other programs read it by its fields) was refused with no way out.
TEST(ToolRepairTable, MendsARecordLengthOfZeroFromTheFields) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    const Bytes sound = testutil::ReadFile(layer + ".dbf");
    Bytes zero = sound;
    zero[10] = zero[11] = 0;
    testutil::WriteFile(layer + ".dbf", zero);
    Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, "record length 0 (shpio repair-table " + layer + ".dbf sets it to the " +
                               std::to_string(sound[10] + 256 * sound[11]) + " bytes its fields take)"))
        << r.err;
    r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, layer + ".dbf: record length set to " + std::to_string(sound[10] + 256 * sound[11]) +
                               ", the bytes its fields take (the header gave 0), record count set to 3; the old "
                               "file is kept as " + layer + ".dbf.bak\n"))
        << r.out;
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf"), sound);
    EXPECT_EQ(testutil::ReadFile(layer + ".dbf.bak"), zero);

    // When the bytes after the header are no whole number of such records,
    // nothing is guessed.
    std::filesystem::remove(layer + ".dbf.bak");
    zero.insert(zero.end(), {'x', 'y', 'z'});
    testutil::WriteFile(layer + ".dbf", zero);
    r = RunTool({"repair-table", layer});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.err, "header gives a record length of 0, and its rows are no whole number of the")) << r.err;
    EXPECT_TRUE(Has(r.err, "nothing changed")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(layer + ".dbf.bak"));
}

// An ArcM record whose content length runs past its shape passed check.
TEST(ToolCheck, RecordsLongerThanTheirShapeAreFound) {
    TempDir dir;
    const std::string layer = dir / "track";
    WriteShapes(layer, SHPT_ARCM, {Shape{SHPT_ARCM, {0}, {}, {0, 1, 2}, {0, 1, 0}, {}, {5, 6, 7}}});
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, {{"1"}});
    Bytes shp = testutil::ReadFile(layer + ".shp"), shx = testutil::ReadFile(layer + ".shx");
    const uint32_t nWords = BE32(shp, 104);
    ASSERT_EQ(nWords * 2, 44u + 4 + 48 + 16 + 24); // the shape with its M values
    struct Case {
        int nExtraBytes;
        const char *pszSaid;
    };
    const Case aCases[] = {
        {16, "record 0: its content length of 152 bytes is longer than its shape, which takes 136 (the 16 bytes "
             "beyond belong to no shape)"},
        {-16, "record 0: its content length of 120 bytes ends inside its M values, which take 40 bytes after the "
              "first 96"},
    };
    for (const Case &c : aCases) {
        Bytes s = shp, x = shx;
        s.resize(s.size() + c.nExtraBytes, 0);
        const uint32_t nNew = static_cast<uint32_t>(static_cast<int>(nWords) + c.nExtraBytes / 2);
        testutil::PutBE32(s, 104, nNew);
        testutil::PutBE32(s, 24, static_cast<uint32_t>(s.size() / 2));
        testutil::PutBE32(x, 104, nNew);
        testutil::WriteFile(layer + ".shp", s);
        testutil::WriteFile(layer + ".shx", x);
        const Result r = RunTool({"check", layer});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(Has(r.out, layer + ".shp: " + c.pszSaid)) << r.out;
    }
}

} // namespace
