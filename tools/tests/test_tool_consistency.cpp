// The commands agree about one damaged layer: the same exit codes, the
// same count of records they could not read, offsets told as the file
// holds them, and warnings where a file cannot deliver what it promises.
#include <gtest/gtest.h>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

// The number in "shpio: N record(s) could not be read in full", or -1.
long UnreadableCount(const std::string &err) {
    const size_t at = err.find(" could not be read in full");
    if (at == std::string::npos)
        return -1;
    const size_t start = err.rfind("shpio: ", at) + 7;
    return std::stol(err.substr(start, at - start));
}

} // namespace

TEST(ToolConsistency, DumpAndGeoJsonCountTheSameUnreadableRecords) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    // Record 0 gets the unknown shape type 77; record 2's index entry
    // points past the end of the .shp; record 1 (a null shape) stays sound.
    Bytes shp = testutil::ReadFile(layer + ".shp");
    testutil::PutLE32(shp, 108, 77);
    testutil::WriteFile(layer + ".shp", shp);
    Bytes shx = testutil::ReadFile(layer + ".shx");
    testutil::PutBE32(shx, 100 + 2 * 8, 0x00100000);
    testutil::WriteFile(layer + ".shx", shx);

    const Result dump = RunTool({"dump", layer});
    const Result json = RunTool({"geojson", layer});
    EXPECT_EQ(dump.code, 1) << dump.err;
    EXPECT_EQ(json.code, 1) << json.err;
    EXPECT_EQ(UnreadableCount(dump.err), 2) << dump.err;
    EXPECT_EQ(UnreadableCount(json.err), 2) << json.err;
}

TEST(ToolConsistency, CheckTellsAnOffsetPastTwoGiBAsTheIndexHoldsIt) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    Bytes shx = testutil::ReadFile(layer + ".shx");
    testutil::PutBE32(shx, 100 + 8, 0x50000000); // words: byte 2684354560
    testutil::WriteFile(layer + ".shx", shx);
    const Result r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(layer + ".shp: record 1: its index entry (offset 2684354560, content length 4) points "
                                 "outside " + layer + ".shp"),
              std::string::npos)
        << r.out;
}

TEST(ToolConsistency, InfoWarnsWhenTheFilesHoldLessThanTheirHeadersSay) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    Result r = RunTool({"info", layer});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;

    // The .shx loses its last entry; the .shp loses its last 20 bytes.
    Bytes shx = testutil::ReadFile(layer + ".shx");
    shx.resize(shx.size() - 8);
    testutil::WriteFile(layer + ".shx", shx);
    Bytes shp = testutil::ReadFile(layer + ".shp");
    const size_t nFull = shp.size();
    shp.resize(nFull - 20);
    testutil::WriteFile(layer + ".shp", shp);
    r = RunTool({"info", layer});
    EXPECT_EQ(r.code, 1);
    // The index is damaged, so the records are found by a scan, which
    // stops at the record cut short.
    EXPECT_NE(r.out.find("records:    2\nwarning:    " + layer +
                         ".shx is damaged (it holds 2 of the 3 index entries its header promises); the records "
                         "were found by a scan of " + layer + ".shp\n"
                         "warning:    " + layer + ".shp has " + std::to_string(nFull - 20) +
                         " bytes, its header says " + std::to_string(nFull) + ": the file is cut short\n"),
              std::string::npos)
        << r.out;

    // With a whole index, cut into record 1 (a null shape, bytes 320 to
    // 331) as well: its entry points past the end.
    WriteParcels(layer);
    shp.resize(330);
    testutil::WriteFile(layer + ".shp", shp);
    r = RunTool({"info", layer});
    EXPECT_NE(r.out.find("warning:    2 records lie past the end of " + layer + ".shp and cannot be read\n"),
              std::string::npos)
        << r.out;
}
