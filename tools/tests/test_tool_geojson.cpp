// shpio geojson: RFC 7946 output, rings grouped by containment and wound
// counter-clockwise, typed properties, shortest doubles, bounded memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

// The whole output is compared, so the order of the properties, the line breaks and the number
// forms are all fixed here. The second record has no shape and an empty row, and must still give a
// feature, with null for the geometry and for each property.
TEST(ToolGeoJson, FeatureCollectionOfTheParcels) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    const Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"type\":\"FeatureCollection\",\"features\":[\n"
              "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Polygon\",\"coordinates\":"
              "[[[0,0],[10,0],[10,10],[0,10],[0,0]],[[3,3],[3,7],[7,7],[7,3],[3,3]]]},"
              "\"properties\":{\"NAME\":\"Field \\\"North\\\"\",\"COUNT\":12,\"AREA\":84.5,\"OWNED\":true,"
              "\"SINCE\":\"1999-01-31\"}},\n"
              "{\"type\":\"Feature\",\"geometry\":null,"
              "\"properties\":{\"NAME\":null,\"COUNT\":null,\"AREA\":null,\"OWNED\":null,\"SINCE\":null}},\n"
              "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Polygon\",\"coordinates\":"
              "[[[20,0],[30,0],[25,8],[20,0]]]},"
              "\"properties\":{\"NAME\":\"Triangle\",\"COUNT\":-3,\"AREA\":40,\"OWNED\":false,"
              "\"SINCE\":\"2024-02-29\"}}\n"
              "]}\n");
}

TEST(ToolGeoJson, RingsGroupedByContainmentWhateverTheirOrder) {
    TempDir dir;
    const std::string layer = dir / "islands";
    // Parts in a scrambled order: an island (20..21) inside the hole
    // (12..28) of the second outer ring (10..30), and a first outer ring
    // (0..5) given counter-clockwise.  Windings are the file's, partly wrong.
    Shape s{SHPT_POLYGON};
    // The last argument sets the winding: true is clockwise and false counter-clockwise. The
    // island is therefore wound against the shapefile rule for outer rings, and the hole on the
    // next line against the rule for holes.
    AddSquare(s, 20, 20, 21, 21, false);
    AddSquare(s, 12, 12, 28, 28, true);
    AddSquare(s, 0, 0, 5, 5, false);
    AddSquare(s, 10, 10, 30, 30, true);
    WriteShapes(layer, SHPT_POLYGON, {s});
    const Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    // The polygons come in the order in which their outer rings stand in the file, and the hole
    // joins the 10..30 ring although it was stored before it. The island lies inside two rings and
    // so is an outer ring again. Outer rings come out counter-clockwise and holes clockwise,
    // whatever winding was stored.
    EXPECT_NE(r.out.find("{\"type\":\"MultiPolygon\",\"coordinates\":["
                         "[[[20,20],[21,20],[21,21],[20,21],[20,20]]],"
                         "[[[0,0],[5,0],[5,5],[0,5],[0,0]]],"
                         "[[[10,10],[30,10],[30,30],[10,30],[10,10]],[[12,12],[12,28],[28,28],[28,12],[12,12]]]]}"),
              std::string::npos)
        << r.out;
}

// Rings per polygon of the first MultiPolygon in a GeoJSON text.
static std::vector<int> RingsPerPolygon(const std::string &json) {
    // Counts by bracket depth: 1 is the coordinates array, 2 a polygon, 3 a ring and 4 a position.
    // Thus [[[r],[r]],[[r]]] gives {2, 1}. A text without a MultiPolygon gives an empty list.
    std::vector<int> counts;
    size_t at = json.find("\"MultiPolygon\",\"coordinates\":");
    if (at == std::string::npos)
        return counts;
    // The text searched for holds no bracket itself, so the next one opens the coordinates array.
    at = json.find('[', at);
    int depth = 0;
    for (size_t i = at; i < json.size(); i++) {
        if (json[i] == '[') {
            depth++;
            if (depth == 2)
                counts.push_back(0);
            if (depth == 3)
                counts.back()++;
        } else if (json[i] == ']' && --depth == 0) {
            // The coordinates array has closed; going on would count the brackets of later
            // features too.
            break;
        }
    }
    return counts;
}

TEST(ToolGeoJson, LargeRingsGroupLikeSmallOnes) {
    // The same shape twice: an outer square with ten lakes (one touching the
    // shore) and an island in one lake; once with the outer ring as five
    // vertices, once with it cut into 800 edges of uneven length.
    TempDir dir;
    // One step per side gives the four corners and the closing vertex. 200 steps give 801 vertices
    // on the same outline, so the expected grouping is the same.
    for (const int nPerSide : {1, 200}) {
        // The outer ring is built by hand, so its part start, 0, is given here; AddSquare adds the
        // parts that follow. The corners run clockwise, as a shapefile wants an outer ring.
        Shape s{SHPT_POLYGON, {0}};
        const double cx[4][2] = {{0, 0}, {0, 100}, {100, 100}, {100, 0}};
        for (int side = 0; side < 4; side++)
            for (int k = 0; k < nPerSide; k++) {
                // Uneven steps, so that edges straddle the strips the
                // tool files a large ring's edges by.
                const double t = (k + (k > 0 ? 0.3 * std::sin(k) : 0.0)) / nPerSide;
                // Neighbouring values of 0.3 * sin(k) differ by less than 0.3, so t grows with
                // every k and stays below 1: no edge has zero length or turns back. At k = 0 it is
                // exactly 0, which keeps the corners in place.
                const auto &a = cx[side], &b = cx[(side + 1) % 4];
                s.x.push_back(a[0] + t * (b[0] - a[0]));
                s.y.push_back(a[1] + t * (b[1] - a[1]));
            }
        // Each side leaves its end corner to the next side, so the last one needs the first vertex
        // repeated to close the ring.
        s.x.push_back(0);
        s.y.push_back(0);
        // The lake shares part of the side x = 0 with the shore, so testing its first vertex alone
        // cannot tell whether it lies inside.
        AddSquare(s, 0, 40, 10, 50, false); // its first vertex on the shore
        // Lake i spans x from 20 + 8i to 25 + 8i. Being 5 wide at steps of 8 the lakes stay apart,
        // and the last ends at (89, 81.5), well inside the square.
        for (int i = 0; i < 9; i++)
            AddSquare(s, 20 + 8 * i, 20 + 7 * i, 25 + 8 * i, 25.5 + 7 * i, false);
        AddSquare(s, 21, 21, 22, 22, true); // island in the first lake
        const std::string layer = dir / ("lakes" + std::to_string(nPerSide));
        WriteShapes(layer, SHPT_POLYGON, {s});
        WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, {{"1"}});
        const Result check = RunTool({"check", layer});
        // Confirms that the drawing itself is valid, so a wrong grouping below cannot be blamed on
        // the input.
        EXPECT_EQ(check.code, 0) << nPerSide << "\n" << check.out;
        const Result r = RunTool({"geojson", layer});
        EXPECT_EQ(r.code, 0) << r.err;
        // The outer ring and its ten lakes make 11 rings, and the island is a polygon of its own
        // with one.
        EXPECT_EQ(RingsPerPolygon(r.out), (std::vector<int>{11, 1})) << nPerSide << "\n" << r.out.substr(0, 400);
    }
}

TEST(ToolGeoJson, EveryShapeFamily) {
    TempDir dir;
    struct Case {
        int nType;
        // Given as type, part starts, part types, x, y, z and m. The expected texts show that z is
        // written as a third number and m is dropped. The unclosed clockwise polygon is closed and
        // reversed, and the strip of four vertices becomes two triangles, the second taken as
        // vertices 3, 2, 1 so that both turn the same way.
        Shape shape;
        std::string geometry;
    } cases[] = {
        {SHPT_POINT, Shape{SHPT_POINT, {}, {}, {0.1}, {-0.0}}, "{\"type\":\"Point\",\"coordinates\":[0.1,-0]}"},
        {SHPT_POINTZ, Shape{SHPT_POINTZ, {}, {}, {1e21}, {1.0 / 3}, {5e-324}, {7}},
         "{\"type\":\"Point\",\"coordinates\":[1e+21,0.3333333333333333,5e-324]}"},
        {SHPT_POINTM, Shape{SHPT_POINTM, {}, {}, {2}, {3}, {}, {9}}, "{\"type\":\"Point\",\"coordinates\":[2,3]}"},
        {SHPT_MULTIPOINT, Shape{SHPT_MULTIPOINT, {}, {}, {1, 2}, {3, 4}},
         "{\"type\":\"MultiPoint\",\"coordinates\":[[1,3],[2,4]]}"},
        {SHPT_ARC, Shape{SHPT_ARC, {0}, {}, {0, 1.5}, {0, 2.5}},
         "{\"type\":\"LineString\",\"coordinates\":[[0,0],[1.5,2.5]]}"},
        {SHPT_ARCZ, Shape{SHPT_ARCZ, {0, 2}, {}, {0, 1, 5, 6}, {0, 1, 5, 6}, {1, 2, 3, 4}, {9, 9, 9, 9}},
         "{\"type\":\"MultiLineString\",\"coordinates\":[[[0,0,1],[1,1,2]],[[5,5,3],[6,6,4]]]}"},
        {SHPT_POLYGON, Shape{SHPT_POLYGON, {0}, {}, {0, 0, 1}, {0, 1, 1}},
         "{\"type\":\"Polygon\",\"coordinates\":[[[1,1],[0,1],[0,0],[1,1]]]}"},
        {SHPT_MULTIPATCH,
         Shape{SHPT_MULTIPATCH, {0, 4}, {SHPP_TRIANGLESTRIP, SHPP_RING}, {0, 1, 0, 1, 5, 6, 5}, {0, 0, 1, 1, 5, 5, 6},
               {1, 2, 3, 4, 5, 6, 7}},
         "{\"type\":\"MultiPolygon\",\"coordinates\":[[[[0,0,1],[1,0,2],[0,1,3],[0,0,1]]],"
         "[[[1,1,4],[0,1,3],[1,0,2],[1,1,4]]],[[[5,5,5],[6,5,6],[5,6,7],[5,5,5]]]]}"},
    };
    int k = 0;
    for (const Case &c : cases) {
        const std::string layer = dir / ("layer" + std::to_string(k++));
        // No table is written, so the features must have empty properties and the tool must say so
        // on standard error.
        WriteShapes(layer, c.nType, {c.shape});
        const Result r = RunTool({"geojson", layer});
        EXPECT_EQ(r.code, 0) << SHPTypeName(c.nType) << r.err;
        EXPECT_EQ(r.out, "{\"type\":\"FeatureCollection\",\"features\":[\n{\"type\":\"Feature\",\"geometry\":" +
                             c.geometry + ",\"properties\":{}}\n]}\n")
            << SHPTypeName(c.nType);
        // 1e+21 cannot be a longitude: said once, before the table note.
        const std::string note = "shpio: " + layer + ".dbf not found; the features have no properties\n";
        if (c.nType == SHPT_POINTZ)
            EXPECT_EQ(r.err, "shpio: " + layer + ".shp: no .prj, and the coordinates (x 1e+21 .. 1e+21, y "
                                 "0.3333333333333333 .. 0.3333333333333333) cannot be longitude/latitude; written "
                                 "as stored, so the output is not RFC 7946\n" + note);
        else
            EXPECT_EQ(r.err, note);
    }
}

TEST(ToolGeoJson, PropertyValuesTypedByField) {
    TempDir dir;
    const std::string layer = dir / "values";
    WriteShapes(layer, SHPT_POINT, std::vector<Shape>(4, Shape{SHPT_POINT, {}, {}, {0}, {0}}));
    // A leading "=" stores the text as it stands, which lets values in that no typed write would
    // produce, such as "=abc" in a number field. The 20 digits of the first BIG are more than a
    // double or a signed 64-bit integer can hold, so they survive only if the tool copies the
    // digits.
    WriteTable(layer,
               {{"BIG", DBFT_INTEGER, 22, 0},
                {"DBL", DBFT_DOUBLE, 10, 2},
                {"TEXT", DBFT_STRING, 12, 0},
                {"WHEN", DBFT_DATE, 8, 0},
                {"FLAG", DBFT_LOGICAL, 1, 0}},
               {{"=12345678901234567890", "=.5", "caf\xc3\xa9", "2024-1-1", "=y"},
                {"=", "=abc", "\xe9t\xe9\t1", "", "=n"},
                {"=+5", "1.25", "a\\b", "00000000", "?"},
                {"<null>", "<null>", "<null>", "<null>", "<null>"}});
    const Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    // The expected objects are looked for one by one, with both closing braces, so an extra
    // property would make the search fail.
    for (const char *props : {
             // Integer digits are kept exactly; other numbers take their
             // shortest form; a date that is not 8 digits is null; a Latin-1
             // byte becomes its UTF-8 form.
             "{\"BIG\":12345678901234567890,\"DBL\":0.5,\"TEXT\":\"caf\xc3\xa9\",\"WHEN\":null,"
             "\"FLAG\":true}",
             "{\"BIG\":null,\"DBL\":null,\"TEXT\":\"\xc3\xa9t\xc3\xa9\\t1\",\"WHEN\":null,\"FLAG\":false}",
             "{\"BIG\":5,\"DBL\":1.25,\"TEXT\":\"a\\\\b\",\"WHEN\":null,\"FLAG\":null}",
             "{\"BIG\":null,\"DBL\":null,\"TEXT\":null,\"WHEN\":null,\"FLAG\":null}",
         })
        EXPECT_NE(r.out.find(std::string("\"properties\":") + props + "}"), std::string::npos)
            << props << "\n"
            << r.out;
}

TEST(ToolGeoJson, NonFiniteCoordinatesBecomeNull) {
    TempDir dir;
    const std::string layer = dir / "nan";
    const double nan = std::nan("");
    Shape s{SHPT_POLYGON};
    AddSquare(s, 0, 0, 4, 4, true);
    AddSquare(s, 1, 1, 2, 2, false);
    // Index 6 falls in the inner square and indexes 0 and 2 in the outer one, so both rings are
    // damaged. A NaN equals nothing, so the outer ring's first vertex can no longer be matched
    // with its last by comparing them.
    s.x[6] = nan;
    s.y[0] = nan;
    s.x[2] = HUGE_VAL;
    WriteShapes(layer, SHPT_POLYGON, {s});
    // The polygon is checked just for the absence of bad tokens, since its grouping is not laid
    // down here. The point has one possible output and can be compared exactly.
    WriteShapes(layer + "_point", SHPT_POINT, {Shape{SHPT_POINT, {}, {}, {nan}, {-HUGE_VAL}}});
    Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    // JSON has no token for NaN or infinity. The layer is called "nan" too, but its path has no
    // place in the GeoJSON, so a match would come from a coordinate.
    EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
    r = RunTool({"geojson", layer + "_point"});
    EXPECT_NE(r.out.find("{\"type\":\"Point\",\"coordinates\":[null,null]}"), std::string::npos) << r.out;
}

TEST(ToolGeoJson, OutputFileAndDamage) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    // Taken before the index is damaged further down, as the reference for the run that writes to
    // a file.
    const Result toStdout = RunTool({"geojson", layer});
    Result r = RunTool({"geojson", layer, "-o", dir / "out.json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadText(dir / "out.json"), toStdout.out);

    r = RunTool({"geojson", layer, "--output", dir / "no/such/folder.json"});
    // Code 2 means that the command could not be carried out; a damaged record, below, gives 1
    // with the output still written.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: cannot open " + dir / "no/such/folder.json" + ": no such file\n");

    // Record 0 cannot be read: it keeps its place, with a null geometry.
    Bytes shx = testutil::ReadFile(layer + ".shx");
    // The index has a 100-byte header, so offset 100 is the position of record 0, big-endian and
    // counted in 16-bit words. 0x00100000 words are 2 MiB, far beyond the end of this small .shp.
    testutil::PutBE32(shx, 100, 0x00100000);
    testutil::WriteFile(layer + ".shx", shx);
    r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 1);
    // The name in the match shows that the row is still read: the damage costs the feature its
    // geometry and not its properties.
    EXPECT_NE(r.out.find("{\"type\":\"Feature\",\"geometry\":null,\"properties\":{\"NAME\":\"Field"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "shpio: " + layer + ".shp: record 0 cannot be read; written with a null geometry\n"
                     "shpio: 1 record could not be read in full (shpio check " + layer + ".shp says why)\n");
}

TEST(ToolGeoJson, MemoryStaysBoundedByTheLargestRecord) {
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks held back by the sanitizer count towards the peak, so memory would grow with
    // the number of records whatever the tool did.
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
#endif
    TempDir dir;
    // Peak memory of a conversion on nJobs threads, in KiB, for n copies of
    // a 2000-vertex line; with bProjected the layer is in UTM and
    // reprojected.
    auto peak = [&](int n, int nJobs, bool bProjected = false) {
        // The name tells the sizes and the projected layers apart but not the thread counts, so
        // the runs on 8 threads write the same layers anew.
        const std::string layer = dir / ("lines" + std::to_string(n) + (bProjected ? "utm" : ""));
        std::vector<double> x, y;
        for (int i = 0; i < 2000; i++) {
            x.push_back(i);
            y.push_back(std::sin(i));
        }
        SHPHandle h = SHPCreate(layer.c_str(), SHPT_ARC);
        // 2000 vertices of two doubles are 32000 bytes, which sets the size of a record. One
        // object is written n times, so the test itself need not hold n shapes.
        SHPObject *line = SHPCreateSimpleObject(SHPT_ARC, 2000, x.data(), y.data(), nullptr);
        // Shape number -1 appends, and the return value is the index of the new record, which must
        // therefore be k.
        for (int k = 0; k < n; k++)
            EXPECT_EQ(SHPWriteObject(h, -1, line), k);
        SHPDestroyObject(line);
        // The layer must be closed before the tool opens it, since closing brings the headers of
        // the .shp and .shx up to date.
        SHPClose(h);
        if (bProjected) {
            const std::string prj = "PROJCS[\"WGS_1984_UTM_Zone_31N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
                                    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
                                    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
                                    "PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
                                    "PARAMETER[\"Central_Meridian\",3.0],PARAMETER[\"Scale_Factor\",0.9996],"
                                    "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";
            testutil::WriteFile(layer + ".prj", Bytes(prj.begin(), prj.end()));
        }
        // The output goes to a file, so that it is not captured by the test, and the figure
        // returned is the peak of the tool's run.
        const Result r = RunTool({"geojson", layer, "-o", layer + ".json", "-j", std::to_string(nJobs)});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.nMaxRssKiB;
    };
    // 32 KiB records go 8 to a range: 300 of them keep 8 threads and all
    // the ranges that may wait busy as 1000 do, so that both runs hold the
    // same buffers.
    for (const int nJobs : {1, 8}) {
        const long small = peak(300, nJobs);
        const long large = peak(1000, nJobs); // about 32 MB of .shp, 52 MB of JSON
        // The larger layer has 700 records more, about 21 MiB of .shp. A tool that kept them in
        // memory would go far past the 4 MiB allowed here for chance differences.
        EXPECT_LT(large, small + 4 * 1024) << "-j " << nJobs << ", peak KiB: " << small << " vs " << large;
        // Without PROJ the tool cannot reproject, so the UTM layers are measured only in builds
        // that have it.
        if (SHPIO_TOOL_WITH_PROJ) {
            // Reprojection works in place, record by record.
            const long smallUtm = peak(300, nJobs, true);
            const long largeUtm = peak(1000, nJobs, true);
            EXPECT_LT(largeUtm, smallUtm + 4 * 1024) << "-j " << nJobs << ", peak KiB: " << smallUtm << " vs "
                                                     << largeUtm;
        }
    }
}

TEST(ToolGeoJson, LargeOutputParsesBackToEveryCoordinate) {
    // Several MiB of output, nearly all of it numbers, so that the
    // writer's block fills up in the middle of numbers again and again;
    // every coordinate and property must read back exactly.
    TempDir dir;
    const std::string layer = dir / "many";
    constexpr int kRecords = 1500;
    constexpr int kPoints = 100;
    // Sevenths and thirds mostly have no short decimal form, so most coordinates need some 16 or
    // 17 digits and a single wrong one shows. The functions are called again when reading back,
    // which gives the same doubles to compare with.
    auto x = [](int i, int k) { return i + k / 7.0; };
    auto y = [](int i, int k) { return -(k + i * 1e-3) / 3.0; };
    std::vector<Shape> shapes;
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < kRecords; i++) {
        Shape s{SHPT_MULTIPOINT};
        for (int k = 0; k < kPoints; k++) {
            s.x.push_back(x(i, k));
            s.y.push_back(y(i, k));
        }
        shapes.push_back(s);
        // The LL suffix makes the product a long long. std::to_string writes six decimals, so
        // record 1 stores 0.333333 and not a third; the comparison below therefore starts from
        // this text and not from i / 3.0.
        rows.push_back({std::to_string(-i * 1000003LL), std::to_string(i / 3.0)});
    }
    WriteShapes(layer, SHPT_MULTIPOINT, shapes);
    WriteTable(layer, {{"ID", DBFT_INTEGER, 12, 0}, {"THIRD", DBFT_DOUBLE, 19, 9}}, rows);
    const Result r = RunTool({"geojson", layer, "-o", layer + ".json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string json = ReadText(layer + ".json");
    // Guards the purpose of the test: a smaller output might not fill the writer's block often
    // enough to cut numbers.
    ASSERT_GT(json.size(), 5u << 20);

    // One feature a line: the fixed text between the numbers, each number
    // read with strtod and compared bit for bit.
    size_t at = 0;
    // Moves the cursor only on a match, so after a failure "at" still points to the text that was
    // not as expected.
    auto take = [&](std::string_view text) {
        if (json.compare(at, text.size(), text) != 0)
            return false;
        at += text.size();
        return true;
    };
    auto number = [&](double &v) {
        // strtod needs a terminated string, which c_str gives, and stops by itself at the comma or
        // bracket after the number.
        const char *start = json.c_str() + at;
        char *end = nullptr;
        v = std::strtod(start, &end);
        if (end == start)
            return false;
        at += static_cast<size_t>(end - start);
        return true;
    };
    auto fail = [&](int i) {
        // Shows up to 40 bytes on either side of the cursor; near the start of the file it begins
        // at byte 0, as the unsigned subtraction would wrap.
        return ::testing::AssertionFailure() << "feature " << i << " breaks at byte " << at << ": "
                                             << json.substr(at > 40 ? at - 40 : 0, 80);
    };
    auto feature = [&](int i) -> ::testing::AssertionResult {
        if (!take("{\"type\":\"Feature\",\"geometry\":{\"type\":\"MultiPoint\",\"coordinates\":["))
            return fail(i);
        for (int k = 0; k < kPoints; k++) {
            double vx, vy;
            // The conditions run from left to right and stop at the first that fails. Their order
            // is the order of the text, and vx and vy are compared only once both have been read.
            if (!take(k == 0 ? "[" : ",[") || !number(vx) || !take(",") || !number(vy) || !take("]") ||
                vx != x(i, k) || vy != y(i, k))
                return fail(i);
        }
        double id, third;
        // The largest ID is about 1.5e9 in size, far below 2^53, so comparing it as a double is
        // exact.
        if (!take("]},\"properties\":{\"ID\":") || !number(id) || !take(",\"THIRD\":") || !number(third) ||
            !take("}}") || id != -i * 1000003.0 || third != std::strtod(rows[i][1].c_str(), nullptr))
            return fail(i);
        return ::testing::AssertionSuccess();
    };
    ASSERT_TRUE(take("{\"type\":\"FeatureCollection\",\"features\":[\n"));
    for (int i = 0; i < kRecords; i++) {
        ASSERT_TRUE(feature(i));
        // A comma stands between features but not after the last one, where JSON does not allow
        // it.
        ASSERT_TRUE(take(i + 1 < kRecords ? ",\n" : "\n"));
    }
    EXPECT_TRUE(take("]}\n"));
    // The cursor must have reached the end, so nothing may follow the closing line.
    EXPECT_EQ(at, json.size());
}

TEST(ToolProgress, OnStandardErrorOnlyWhenItIsATerminal) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    for (const char *cmd : {"geojson", "csv", "check"}) {
        // Here standard error is captured without a terminal, and the parcels give no cause for a
        // message, so it must stay empty.
        const Result quiet = RunTool({cmd, layer});
        EXPECT_EQ(quiet.err, "") << cmd;
        // The second argument gives the tool a pseudo-terminal as standard error. Where none can
        // be had, RunTool returns kNoTerminal and the test is skipped, not failed.
        const Result tty = RunTool({cmd, layer}, true);
        if (tty.code == kNoTerminal)
            GTEST_SKIP() << "no pseudo-terminal on this machine";
        EXPECT_EQ(tty.code, 0) << cmd << tty.err;
        EXPECT_NE(tty.err.find(std::string(cmd) + ": 0 of "), std::string::npos) << cmd << ": " << tty.err;
        // Progress must not leak into the data, so standard output has to be the same with and
        // without a terminal.
        EXPECT_EQ(tty.out, quiet.out) << cmd;
    }
}

TEST(ToolGeoJson, NumbersAndDatesAreWhollyValidOrNull) {
    // Each row: the stored text of a number field, a date field, and what
    // geojson writes for them; check reports every null it had to make.
    struct Case {
        // The date rows cover the leap year rule: 2000 is divisible by 400 and has a 29 February,
        // 1900 is not and has none. Among the numbers, "-0" is an integer and gives 0, while
        // "-0.0" is read as a double and keeps its sign.
        const char *number, *json, *date, *jsonDate;
    } cases[] = {
        {"1825.000000000", "1825", "20200229", "\"2020-02-29\""},
        {"1,5", "null", "20200230", "null"},
        {"12abc", "null", "99999999", "null"},
        {"1.5.2", "null", "19000229", "null"},
        {"1E400", "null", "00011301", "null"},
        {"-0.10", "-0.1", "2024-1-1", "null"},
        {"+007", "7", "20000229", "\"2000-02-29\""},
        {"inf", "null", "00000101", "null"},
        {"0x10", "null", "99991231", "\"9999-12-31\""},
        {"2.5e-3", "0.0025", "20241131", "null"},
        {".5", "0.5", "20241301", "null"},
        {"-", "null", "20240100", "null"},
        {"-0", "0", "20240101", "\"2024-01-01\""},
        {"-000", "0", "20240102", "\"2024-01-02\""},
        {"+0", "0", "20240103", "\"2024-01-03\""},
        {"-0.0", "-0", "20240104", "\"2024-01-04\""},
    };
    TempDir dir;
    const std::string layer = dir / "values";
    std::vector<std::vector<std::string>> rows;
    for (const Case &c : cases)
        rows.push_back({std::string("=") + c.number, std::string("=") + c.date});
    WriteShapes(layer, SHPT_POINT, std::vector<Shape>(rows.size(), Shape{SHPT_POINT, {}, {}, {0}, {0}}));
    WriteTable(layer, {{"NUM", DBFT_DOUBLE, 16, 6}, {"DAY", DBFT_DATE, 8, 0}}, rows);
    const Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    const Result check = RunTool({"check", layer});
    // The layer opens and converts without trouble, yet check must give 1 because of the values it
    // reports.
    EXPECT_EQ(check.code, 1);
    int nProblems = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const std::string props = std::string("\"properties\":{\"NUM\":") + c.json + ",\"DAY\":" + c.jsonDate + "}";
        EXPECT_NE(r.out.find(props), std::string::npos) << props << "\n" << r.out;
        // The text after the record number keeps "record 1" from also matching "record 10".
        const std::string where = layer + ".dbf: record " + std::to_string(i) + ": field ";
        // Compares two truth values, so it fails both when a null goes unreported and when a good
        // value is reported.
        EXPECT_EQ(check.out.find(where + "NUM holds \"" + c.number + "\"") != std::string::npos,
                  std::string(c.json) == "null")
            << c.number << "\n" << check.out;
        EXPECT_EQ(check.out.find(where + "DAY holds \"" + c.date + "\"") != std::string::npos,
                  std::string(c.jsonDate) == "null")
            << c.date << "\n" << check.out;
        // Each comparison counts as 0 or 1: the row with "1,5" and 20200230 adds 2, the one with
        // "-0.10" and 2024-1-1 adds 1. The table comes to 16, from 7 numbers and 9 dates.
        nProblems += (std::string(c.json) == "null") + (std::string(c.jsonDate) == "null");
    }
    EXPECT_NE(check.out.find("NUM holds \"1E400\", a number too large for a double"), std::string::npos);
    EXPECT_NE(check.out.find("DAY holds \"20200230\", which is no day of the calendar"), std::string::npos);
    // The total must agree as well, which rules out problems reported for anything but the values
    // above.
    EXPECT_NE(check.out.find(layer + ": " + std::to_string(nProblems) + " problems found"), std::string::npos)
        << check.out;
}
