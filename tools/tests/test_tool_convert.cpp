// convert writes a layer as a new one: the records, fields and coordinate
// system asked for, the table's texts in UTF-8 with a .cpg that says so,
// everything else byte for byte; and CSV tables with coordinates or WKT
// as layers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tool_test_util.h"
#include "zip_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

const char kUtm17N[] =
    "PROJCS[\"WGS_1984_UTM_Zone_17N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
    "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",-81.0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],"
    "UNIT[\"Meter\",1.0]]";

// Writes the bytes as given, with no line end added, so a .cpg or a CSV with bytes that are not
// UTF-8 arrives unchanged.
void WriteText(const std::string &path, const std::string &text) {
    testutil::WriteFile(path, Bytes(text.begin(), text.end()));
}

// Four points in UTM 17N with a Windows-1252 table: "Zürich" fills its
// six-byte field, and takes seven in UTF-8; record 1 is deleted.
void WriteTowns(const std::string &layer) {
    WriteShapes(layer, SHPT_POINT,
                {Shape{SHPT_POINT, {}, {}, {630084}, {4833438}}, Shape{SHPT_POINT, {}, {}, {1}, {1}},
                 Shape{SHPT_POINT, {}, {}, {2}, {2}}, Shape{SHPT_POINT, {}, {}, {3}, {3}}});
    // 0xFC and 0xE8 are ü and è in Windows-1252, one byte each. AREA has three decimals, so 1.5 is
    // read back as 1.500, and the null as asterisks over its eight characters.
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}, {"NAME", DBFT_STRING, 6, 0}, {"AREA", DBFT_DOUBLE, 8, 3}},
               {{"0", "Z\xFCrich", "1.5"}, {"1", "gone", "2"}, {"2", "Bern", "<null>"}, {"3", "Gen\xE8ve", "0.25"}});
    DBFHandle h = DBFOpen(layer.c_str(), "r+b");
    ASSERT_NE(h, nullptr);
    // Deleting only marks the record: it keeps its place, and its shape stays in the .shp, so
    // record numbers still match between the files. A failed ASSERT leaves just this function, not
    // the calling test.
    ASSERT_EQ(DBFMarkRecordDeleted(h, 1, 1), 1);
    DBFClose(h);
    WriteText(layer + ".cpg", "1252");
    WriteText(layer + ".prj", kUtm17N);
}

// A table as plain text, so that fields and rows can be compared with one literal each.
struct Table {
    std::vector<std::string> fields; // "NAME C 7.0"
    std::vector<std::string> rows;   // values joined by |, deleted rows with a leading *
};

Table ReadTable(const std::string &layer) {
    Table t;
    DBFHandle h = DBFOpen(layer.c_str(), "rb");
    // A table that cannot be opened comes back empty, which the caller's comparison then shows as
    // a failure.
    if (h == nullptr)
        return t;
    for (int f = 0; f < DBFGetFieldCount(h); f++) {
        // Eleven bytes for the name, which is what a table header reserves, and a closing zero.
        char name[12] = {};
        int w = 0, d = 0;
        DBFGetFieldInfo(h, f, name, &w, &d);
        t.fields.push_back(std::string(name) + " " + DBFGetNativeFieldType(h, f) + " " + std::to_string(w) + "." +
                           std::to_string(d));
    }
    for (int r = 0; r < DBFGetRecordCount(h); r++) {
        std::string row = DBFIsRecordDeleted(h, r) ? "*" : "";
        for (int f = 0; f < DBFGetFieldCount(h); f++)
            row += (f > 0 ? "|" : "") + std::string(DBFReadStringAttribute(h, r, f));
        t.rows.push_back(row);
    }
    DBFClose(h);
    return t;
}

} // namespace

TEST(ToolConvert, LayerToLayer) {
    // The whole test is skipped without PROJ, the cases that do not reproject included, because
    // the later --to step needs it.
    if (!SHPIO_TOOL_WITH_PROJ)
        GTEST_SKIP() << "built without PROJ";
    TempDir dir;
    const std::string towns = dir / "towns";
    WriteTowns(towns);
    WriteZip(dir / "towns.zip", {{"in/towns.shp", testutil::ReadFile(towns + ".shp")},
                                 {"in/towns.shx", testutil::ReadFile(towns + ".shx")},
                                 {"in/towns.dbf", testutil::ReadFile(towns + ".dbf")},
                                 {"in/towns.cpg", testutil::ReadFile(towns + ".cpg")},
                                 {"in/towns.prj", testutil::ReadFile(towns + ".prj")}});
    std::filesystem::create_directory(dir / "tmp");
    // Temporary files go to a folder of the test's own, so that whatever a run leaves behind is
    // seen by the check for an empty folder at the end.
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // NAME grows from 6 to 7 because ü and è take two bytes each in UTF-8: Zürich and Genève are
    // six characters and seven bytes. ID and AREA keep their widths.
    const std::vector<std::string> allFields = {"ID N 4.0", "NAME C 7.0", "AREA N 8.3"};
    struct Case {
        const char *what;
        std::string in;
        std::vector<std::string> options;
        // In the case with --where, gone also holds an e but is left out for being deleted, and
        // name,ID gives the fields in the input's order, whatever the case of their names. In the
        // range case the deleted record 1 lies before record 2, so nothing is said about it.
        Table want;
        const char *err;
    } cases[] = {
        {"as it is", towns, {}, {allFields, {"0|Zürich|1.500", "2|Bern|********", "3|Genève|0.250"}},
         "shpio: 1 deleted record left out (--include-deleted keeps it)\n"},
        {"from a zip", dir / "towns.zip", {}, {allFields, {"0|Zürich|1.500", "2|Bern|********", "3|Genève|0.250"}},
         "shpio: 1 deleted record left out (--include-deleted keeps it)\n"},
        {"deleted kept", towns, {"--include-deleted"},
         {allFields, {"0|Zürich|1.500", "*1|gone|2.000", "2|Bern|********", "3|Genève|0.250"}}, ""},
        {"chosen", towns, {"--where", "NAME like '%e%'", "--fields", "name,ID"},
         {{"ID N 4.0", "NAME C 7.0"}, {"2|Bern", "3|Genève"}}, "shpio: 1 deleted record left out (--include-deleted keeps it)\n"},
        {"a range", towns, {"--range", "2:", "--fields", "AREA"}, {{"AREA N 8.3"}, {"********", "0.250"}}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"convert", c.in, dir / "out", "--overwrite"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << c.what;
        const Table t = ReadTable(dir / "out");
        EXPECT_EQ(t.fields, c.want.fields) << c.what;
        EXPECT_EQ(t.rows, c.want.rows) << c.what;
        EXPECT_EQ(ReadText(dir / "out.cpg"), "UTF-8") << c.what;
        EXPECT_EQ(ReadText(dir / "out.prj"), kUtm17N) << c.what; // byte for byte
    }
    // Shapes and index byte for byte when every record stays.
    ASSERT_EQ(RunTool({"convert", towns, dir / "all", "--include-deleted"}).code, 0);
    EXPECT_EQ(testutil::ReadFile(dir / "all.shp"), testutil::ReadFile(towns + ".shp"));
    EXPECT_EQ(testutil::ReadFile(dir / "all.shx"), testutil::ReadFile(towns + ".shx"));

    // Reprojected: the vertices, the boxes and the .prj of the new system.
    Result r = RunTool({"convert", towns, dir / "wgs", "--to", "4326", "--range", "0"});
    ASSERT_EQ(r.code, 0) << r.err;
    SHPHandle h = SHPOpen((dir / "wgs").c_str(), "rb");
    ASSERT_NE(h, nullptr);
    double lo[4], hi[4];
    SHPGetInfo(h, nullptr, nullptr, lo, hi);
    // The point lies at 79 degrees 23' 13.7" west and 43 degrees 38' 33.24" north; 3e-5 degrees is
    // about 3 metres on the ground.
    EXPECT_NEAR(lo[0], -(79 + 23 / 60.0 + 13.7 / 3600), 3e-5);
    EXPECT_NEAR(lo[1], 43 + 38 / 60.0 + 33.24 / 3600, 3e-5);
    // One record is left, so the bounds shrink to a point; bounds carried over from the four-point
    // input would have different ends.
    EXPECT_EQ(lo[0], hi[0]);
    SHPClose(h);
    EXPECT_EQ(ReadText(dir / "wgs.prj").rfind("GEOGCS[\"GCS_WGS_1984\"", 0), 0u);

    // What cannot be done is refused before anything is written.
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"convert", towns, dir / "wgs"}, "shpio: " + dir / "wgs.shp" + " exists (--overwrite replaces it)\n"},
        {{"convert", towns, towns + ".dbf", "--overwrite"}, "is the input"},
        {{"convert", towns, dir / "x", "--x", "lon"}, "--x, --y and --wkt-column apply to a CSV input"},
        {{"convert", towns, dir / "x", "--where", "NOPE = 1"}, "no field \"NOPE\""},
        {{"convert", towns, dir / "x", "--to", "EPSG:0"}, "--to EPSG:0: not a coordinate system PROJ knows"},
    };
    for (const Refusal &c : refusals) {
        // The first refusal relies on the wgs layer written above. The second names the input by
        // its .dbf, which must be recognised as the same layer, and --overwrite does not lift that
        // refusal.
        r = RunTool(c.args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Three of the refusals aim at x, which has not been written before, so its .shp would show
    // that something was written too early.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.shp"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")); // every private folder is gone
    unsetenv("TMPDIR");
}

// Each CSV is converted and the layer read back through geojson, so the text compared shows
// geometry and properties together. Columns that serve as coordinates or WKT do not turn up among
// the properties, and an empty value becomes null, for a geometry as for a number.
TEST(ToolConvert, CsvToLayer) {
    TempDir dir;
    struct Case {
        const char *what;
        std::string csv;
        std::vector<std::string> options;
        const char *geojson; // geojson -n of the layer written
        bool bPrj;           // a WGS 84 .prj
    } cases[] = {
        {"lon/lat, semicolons, a byte order mark, quotes",
         "\xEF\xBB\xBFname;Lon;Lat;pop\r\n\"Bern; \"\"CH\"\"\";7.4474;46.948;134794\r\n\"two\nlines\";1;2;\r\n", {},
         "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[7.4474,46.948]},\"properties\":"
         "{\"name\":\"Bern; \\\"CH\\\"\",\"pop\":134794}}\n"
         "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[1,2]},\"properties\":"
         "{\"name\":\"two\\nlines\",\"pop\":null}}\n",
         true},
        {"x/y named", "a,east,north\n1,10,20\n", {"--x", "east", "--y", "north"},
         "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[10,20]},\"properties\":{\"a\":1}}\n",
         false},
        {"WKT, holes wound as shapefiles wind them",
         "id,WKT\n1,\"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 2 4, 4 4, 2 2))\"\n2,\n",
         {"--from", "EPSG:4326"},
         "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[10,0],[10,10],[0,10],"
         "[0,0]],[[2,2],[2,4],[4,4],[2,2]]]},\"properties\":{\"id\":1}}\n"
         "{\"type\":\"Feature\",\"geometry\":null,\"properties\":{\"id\":2}}\n",
         true},
        {"Latin-1", "name,lat,lon\nZ\xFCrich,47.3769,8.5417\n", {"--encoding", "ISO-8859-1"},
         "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[8.5417,47.3769]},\"properties\":"
         "{\"name\":\"Zürich\"}}\n",
         true},
    };
    for (const Case &c : cases) {
        WriteText(dir / "in.csv", c.csv);
        std::vector<std::string> args = {"convert", dir / "in.csv", dir / "out", "--overwrite"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = RunTool(args);
        // GTEST_SKIP returns from the whole test, so the refusals below are not run either.
        if (r.err.find("built without simdjson") != std::string::npos)
            GTEST_SKIP() << "built without simdjson";
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        // Checked both ways: the first case leaves a .prj and the second must have none, so
        // overwriting has to remove the old one, or it would describe coordinates of an unknown
        // system.
        EXPECT_EQ(std::filesystem::exists(dir / "out.prj"), c.bPrj) << c.what;
        r = RunTool({"geojson", dir / "out", "-n", "--keep-crs"});
        EXPECT_EQ(r.out, c.geojson) << c.what << "\n" << r.err;
    }

    // Input that is not a table of features: the place and the reason.
    struct Refusal {
        const char *csv;
        // Line and column count from 1 and point at the value or, inside WKT, at the spot that
        // fails: in 1,POINT (1) the closing parenthesis is character 11, where a second number was
        // due.
        const char *message;
    } refusals[] = {
        {"name,lon,lat\nx,1,abc\n", "line 2, column 5: column lat holds \"abc\", which is not a number"},
        {"id,wkt\n1,\"POLYGON ((0 0, 1 1, 0 0))\"\n", "line 2, column 13: in the WKT: a ring needs at least four positions"},
        {"id,wkt\n1,POINT (1)\n", "line 2, column 11: in the WKT: expected a position (two to four numbers)"},
        {"id,wkt\n1,CIRCLE (1 2)\n", "line 2, column 3: in the WKT: expected POINT, MULTIPOINT"},
        {"id,lon,lat\n\"1,2,3\n", "line 2, column 1: a quoted value that is not closed"},
        {"id,lon,lat\n1,2,3,4\n", "line 2, column 1: 4 values, and the header names 3 columns"},
        {"id,lon,lat\n\xFC,2,3\n", "line 2, column 1: bytes that are not UTF-8 (--encoding names the file's code page)"},
        {"id,name\n1,2\n", "the CSV has no column of WKT and no pair of coordinates"},
    };
    for (const Refusal &c : refusals) {
        WriteText(dir / "bad.csv", c.csv);
        const Result r = RunTool({"convert", dir / "bad.csv", dir / "bad"});
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No case here is meant to leave a layer behind, so a .shp found at this point comes from
        // a run that should have been refused.
        EXPECT_FALSE(std::filesystem::exists(dir / "bad.shp")) << c.message;
    }
}
