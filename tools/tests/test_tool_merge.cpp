// shpio merge: the library's merge behind the tool's command line, its
// messages and exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

TEST(ToolMerge, LayersJoinedInOrder) {
    TempDir dir;
    const std::string parcels = dir / "parcels";
    WriteParcels(parcels);
    // One layer alone comes back as it was written, byte for byte.
    Result r = RunTool({"merge", dir / "copy", parcels + ".shp"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, dir / "copy" + ": 3 records from 1 layer\n");
    for (const char *ext : {".shp", ".shx", ".dbf"})
        EXPECT_EQ(testutil::ReadFile(dir / "copy" + ext), testutil::ReadFile(parcels + ext)) << ext;

    // Twice: the records of both, in order, in a layer check finds sound.
    r = RunTool({"merge", dir / "twice", parcels, dir / "copy"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RunTool({"check", dir / "twice"}).code, 0);
    const std::string once = RunTool({"csv", parcels}).out;
    EXPECT_EQ(RunTool({"csv", dir / "twice"}).out, once + once.substr(once.find('\n') + 1));

    // An existing layer is replaced only when asked.
    r = RunTool({"merge", dir / "twice", parcels});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: " + dir / "twice.shp" + " exists (--overwrite replaces it)\n");
    r = RunTool({"merge", "--overwrite", dir / "twice", parcels});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RunTool({"csv", dir / "twice"}).out, once);
}

TEST(ToolMerge, RefusalsNameTheDifferenceAndWriteNothing) {
    TempDir dir;
    const std::string parcels = dir / "parcels";
    WriteParcels(parcels);
    const std::string points = dir / "points";
    WriteShapes(points, SHPT_POINT, {Shape{SHPT_POINT, {}, {}, {1}, {2}}});
    Result r = RunTool({"merge", dir / "out", parcels, points});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: cannot merge into " + dir / "out" + ": " + parcels + ".dbf exists, " + points +
                         ".dbf does not\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.shp"));

    r = RunTool({"merge", parcels, dir / "copy-of-nothing", parcels});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no such layer"), std::string::npos) << r.err;
    r = RunTool({"merge", parcels + ".dbf", parcels});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: " + parcels + ".shp is the input; choose another name for the output\n");
}
