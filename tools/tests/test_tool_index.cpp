// shpio index, and --bbox through the spatial index: the same output with
// and without the index file, an index file that no longer matches the
// layer ignored (and said so), and the exact test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_util.h"

namespace {

using testutil::Bytes;
using testutil::TempDir;
using tooltest::AddSquare;
using tooltest::Result;
using tooltest::RunTool;
using tooltest::Shape;

// A grid of squares (every seventh record a null shape) with a number each.
void WriteGrid(const std::string &layer, int nSide) {
    std::vector<Shape> shapes;
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < nSide * nSide; i++) {
        Shape s{i % 7 == 3 ? SHPT_NULL : SHPT_POLYGON};
        if (s.nType != SHPT_NULL)
            AddSquare(s, i % nSide, i / nSide, i % nSide + 0.8, i / nSide + 0.8, true);
        shapes.push_back(s);
        rows.push_back({std::to_string(i)});
    }
    tooltest::WriteShapes(layer, SHPT_POLYGON, shapes);
    tooltest::WriteTable(layer, {{"N", DBFT_INTEGER, 6, 0}}, rows);
}

TEST(ToolIndex, BoxOutputIsTheSameWithTheIndexFileAndWithout) {
    TempDir dir;
    const std::string layer = dir / "grid";
    WriteGrid(layer, 30);
    const std::vector<std::vector<std::string>> queries = {
        {"geojson", layer, "--bbox", "3.8,4,7,6.2", "-n", "--keep-crs"},
        {"csv", layer, "--bbox", "10,10,10,10"},
        {"csv", layer, "--bbox", "-5,-5,2,40", "--wkt"},
        {"geojson", layer, "--bbox", "100,100,200,200", "--keep-crs"},
        {"csv", layer, "--bbox", "0,0,30,30", "--range", "100:120"},
    };
    std::vector<Result> without;
    for (const auto &q : queries)
        without.push_back(RunTool(q));
    Result r = RunTool({"index", layer});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(',')), layer + ".rtx: 771 of 900 records indexed (129 without an extent");
    EXPECT_FALSE(testutil::ReadFile(layer + ".rtx").empty());
    for (size_t k = 0; k < queries.size(); k++) {
        const Result with = RunTool(queries[k]);
        EXPECT_EQ(with.code, 0) << with.err;
        EXPECT_EQ(with.err, "");
        EXPECT_EQ(with.out, without[k].out) << queries[k][2] << " " << queries[k][3];
    }
    // Records in the box and only those: square 4 + 30 * 5 lies inside.
    EXPECT_EQ(without[1].out, "N\r\n310\r\n");
    EXPECT_NE(without[0].out.find("\"N\":154"), std::string::npos);
    EXPECT_EQ(without[3].out, "{\"type\":\"FeatureCollection\",\"features\":[\n]}\n");
    EXPECT_EQ(without[4].out, "N\r\n100\r\n102\r\n103\r\n104\r\n105\r\n106\r\n107\r\n109\r\n110\r\n111\r\n"
                              "112\r\n113\r\n114\r\n116\r\n117\r\n118\r\n119\r\n");
    // The index file is an input like the layer's others.
    r = RunTool({"geojson", layer, "--bbox", "0,0,1,1", "-o", layer + ".rtx"});
    EXPECT_EQ(r.code, 2);
}

// A square moved in place by another program keeps the .shp's size and
// the .shx: the index file no longer matches, is ignored, and the answer
// is that of the layer as it is.
TEST(ToolIndex, AnIndexFileThatNoLongerMatchesIsIgnored) {
    TempDir dir;
    const std::string layer = dir / "grid";
    WriteGrid(layer, 10);
    ASSERT_EQ(RunTool({"index", layer}).code, 0);
    Bytes shp = testutil::ReadFile(layer + ".shp");
    // Record 0's box and vertices, moved by 50 in x.
    const size_t nBox = 100 + 8 + 4;
    for (size_t at : {nBox, nBox + 16})
        testutil::PutLEDouble(shp, at, testutil::LEDouble(shp, at) + 50);
    for (size_t k = 0; k < 5; k++)
        testutil::PutLEDouble(shp, 100 + 8 + 44 + 4 + 16 * k, testutil::LEDouble(shp, 100 + 8 + 44 + 4 + 16 * k) + 50);
    testutil::WriteFile(layer + ".shp", shp);
    Result r = RunTool({"info", layer});
    EXPECT_NE(r.out.find("\nindex:      " + layer + ".rtx: made from another state of the layer (the records' "
                         "extents differ); not used (shpio index " + layer + " writes it anew)\n"),
              std::string::npos)
        << r.out;
    r = RunTool({"csv", layer, "--bbox", "50,0,51,1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "N\r\n0\r\n");
    EXPECT_NE(r.err.find("grid.rtx: made from another state of the layer (the records' extents differ); ignored, "
                         "the index was made anew"),
              std::string::npos)
        << r.err;
    // Written again, it matches once more.
    ASSERT_EQ(RunTool({"index", layer}).code, 0);
    EXPECT_NE(RunTool({"info", layer}).out.find("\nindex:      " + layer + ".rtx, current (86 records with an extent)\n"),
              std::string::npos);
    r = RunTool({"csv", layer, "--bbox", "50,0,51,1"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "N\r\n0\r\n");
}

TEST(ToolIndex, ExactTestLeavesOutWhatOnlyTheExtentMeets) {
    TempDir dir;
    const std::string layer = dir / "l";
    // An L whose extent is [0,10]x[0,10] and whose arms lie along the axes,
    // and a small square in the L's empty corner.
    Shape ell{SHPT_POLYGON, {0}, {}, {0, 0, 2, 2, 10, 10, 0}, {0, 10, 10, 2, 2, 0, 0}};
    Shape square{SHPT_POLYGON};
    AddSquare(square, 6, 6, 7, 7, true);
    tooltest::WriteShapes(layer, SHPT_POLYGON, {ell, square});
    tooltest::WriteTable(layer, {{"NAME", DBFT_STRING, 8, 0}}, {{"ell"}, {"square"}});
    for (const std::string command : {"csv", "geojson"}) {
        SCOPED_TRACE(command);
        const Result extent = RunTool({command, layer, "--bbox", "5,5,9,9"});
        const Result exact = RunTool({command, layer, "--bbox", "5,5,9,9", "--bbox-exact"});
        EXPECT_EQ(extent.code, 0) << extent.err;
        EXPECT_EQ(exact.code, 0) << exact.err;
        EXPECT_NE(extent.out.find("ell"), std::string::npos);
        EXPECT_EQ(exact.out.find("ell"), std::string::npos);
        EXPECT_NE(exact.out.find("square"), std::string::npos);
    }
    const Result r = RunTool({"csv", layer, "--bbox-exact"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: --bbox-exact tests the features against the box of --bbox, which is missing\n");
}

TEST(ToolIndex, DamagedRecordsAreNamedAndTheFileStillWritten) {
    TempDir dir;
    const std::string layer = dir / "d";
    WriteGrid(layer, 3);
    Bytes shp = testutil::ReadFile(layer + ".shp");
    testutil::PutLEDouble(shp, 100 + 8 + 4, 99); // record 0: xmin above xmax
    testutil::WriteFile(layer + ".shp", shp);
    const Result r = RunTool({"index", layer});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("7 of 9 records indexed (1 without an extent, 1 damaged)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("d.shp: record 0 is damaged: its box is no box"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::ReadFile(layer + ".rtx").empty());
}

TEST(ToolIndex, RefusesWhatCannotHaveAnIndexFile) {
    TempDir dir;
    const std::string layer = dir / "t";
    tooltest::WriteTable(layer, {{"N", DBFT_INTEGER, 4, 0}}, {{"1"}});
    Result r = RunTool({"index", layer});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("t.shp"), std::string::npos) << r.err;
    r = RunTool({"csv", layer, "--bbox", "0,0,1,1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: --bbox selects records by their shapes, and " + layer + ".shp is not there\n");
    WriteGrid(dir / "g", 2);
    std::remove((dir / "g.shx").c_str());
    r = RunTool({"index", dir / "g"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("g.shx not found; shpio rebuild-index"), std::string::npos) << r.err;
    testutil::WriteFile(dir / "g.zip", Bytes{'P', 'K', 5, 6});
    r = RunTool({"index", dir / "g.zip"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("is inside a zip file"), std::string::npos) << r.err;
}

} // namespace
