// geojson, csv and convert on several threads: the same bytes as on one,
// and the same messages in the same order, on a layer that gives them
// plenty to say (damaged and deleted records, a short table, texts that
// are not UTF-8, numbers that are not numbers, reprojection).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

const char kUtm31Prj[] =
    "PROJCS[\"WGS_1984_UTM_Zone_31N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",3.0],PARAMETER[\"Scale_Factor\",0.9996],"
    "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";

constexpr int kRecords = 480;
constexpr int kRows = 477; // the table ends three records early
const int kDamaged[] = {17, 40, 41, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209,
                        210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 400};
const int kDeleted[] = {3, 50, 51, 250, 300, 301};

// A ring of n vertices around (cx, cy), clockwise when bClockwise.
void Ring(std::vector<double> &x, std::vector<double> &y, double cx, double cy, double r, int n, bool bClockwise) {
    for (int k = 0; k <= n; k++) {
        const double a = 2 * M_PI * (k % n) / n * (bClockwise ? -1 : 1);
        x.push_back(cx + r * std::cos(a));
        y.push_back(cy + r * std::sin(a));
    }
}

// Records of about 8 KiB (polygons of 500 vertices, some with a hole,
// some null) on a grid in UTM zone 31N, so that a range holds a few dozen
// and the layer spans a dozen ranges; some records damaged in the .shp,
// some deleted in the table.
void WriteBusyLayer(const std::string &layer) {
    SHPHandle h = SHPCreate(layer.c_str(), SHPT_POLYGON);
    ASSERT_NE(h, nullptr);
    for (int r = 0; r < kRecords; r++) {
        SHPObject *obj;
        if (r % 37 == 5) {
            obj = SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr);
        } else {
            std::vector<double> x, y;
            const double cx = 400000 + (r % 20) * 1000, cy = 5000000 + (r / 20) * 1000;
            Ring(x, y, cx, cy, 400, r % 3 == 0 ? 399 : 499, true);
            std::vector<int> starts = {0};
            if (r % 3 == 0) {
                starts.push_back(static_cast<int>(x.size()));
                Ring(x, y, cx, cy, 100, 99, false);
            }
            obj = SHPCreateObject(SHPT_POLYGON, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                                  static_cast<int>(x.size()), x.data(), y.data(), nullptr, nullptr);
        }
        ASSERT_EQ(SHPWriteObject(h, -1, obj), r);
        SHPDestroyObject(obj);
    }
    SHPClose(h);

    // A damaged record claims more vertices than it holds.
    Bytes shp = testutil::ReadFile(layer + ".shp");
    const Bytes shx = testutil::ReadFile(layer + ".shx");
    for (const int r : kDamaged) {
        const size_t e = 100 + 8 * static_cast<size_t>(r);
        const size_t nOffset = 2 * ((size_t{shx[e]} << 24) | (size_t{shx[e + 1]} << 16) |
                                    (size_t{shx[e + 2]} << 8) | size_t{shx[e + 3]});
        const size_t nPoints = nOffset + 8 + 40;
        shp[nPoints] = shp[nPoints + 1] = shp[nPoints + 2] = 0xff;
        shp[nPoints + 3] = 0x0f;
    }
    testutil::WriteFile(layer + ".shp", shp);
    testutil::WriteFile(layer + ".prj", Bytes(kUtm31Prj, kUtm31Prj + sizeof kUtm31Prj - 1));

    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < kRows; r++) {
        // Latin-1 in a layer without a code page, and a decimal comma.
        // Some texts need more bytes in UTF-8 than their field has: convert
        // widens it to the longest, which one range alone may not hold.
        const std::string name = r == 333   ? std::string(20, '\xe9')
                                 : r % 50 == 7 ? std::string(r / 50 + 12, '\xe9')
                                               : (r % 2 ? "Parcel " : "Pr\xe9 ") + std::to_string(r);
        const std::string share = r % 11 == 4 ? "=1,5" : std::to_string(r % 7) + ".25";
        rows.push_back({name, std::to_string(r * 37 % 9000), share, r % 13 == 0 ? "<null>" : "20240229"});
    }
    WriteTable(layer,
               {{"NAME", DBFT_STRING, 20, 0},
                {"POP", DBFT_INTEGER, 10, 0},
                {"SHARE", DBFT_DOUBLE, 8, 3},
                {"DAY", DBFT_DATE, 8, 0}},
               rows);
    DBFHandle d = DBFOpen(layer.c_str(), "rb+");
    ASSERT_NE(d, nullptr);
    for (const int r : kDeleted)
        ASSERT_EQ(DBFMarkRecordDeleted(d, r, 1), 1);
    DBFClose(d);
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// The args run on 1 thread and on several: the same exit code, output
// and messages.
void ExpectSameOnThreads(const std::vector<std::string> &args) {
    std::vector<std::string> one = args, many = args;
    one.insert(one.end(), {"-j", "1"});
    many.insert(many.end(), {"-j", "5"});
    const Result a = RunTool(one);
    const Result b = RunTool(many);
    std::string shown;
    for (const std::string &s : args)
        shown += " " + s;
    EXPECT_EQ(a.code, b.code) << shown << "\n" << a.err << "\n" << b.err;
    EXPECT_TRUE(a.out == b.out) << shown << ": " << a.out.size() << " bytes on 1 thread, " << b.out.size()
                                << " on 5";
    EXPECT_EQ(a.err, b.err) << shown;
    EXPECT_LE(Count(b.err, "read as Latin-1"), 1u) << shown << "\n" << b.err;
}

} // namespace

TEST(ToolThreads, GeoJsonAndCsvWriteTheSameBytesOnAnyNumberOfThreads) {
    TempDir dir;
    const std::string layer = dir / "busy";
    WriteBusyLayer(layer);
    const std::string box = "402000,5003000,411000,5012000";
    const std::vector<std::vector<std::string>> cases = {
        {"geojson", layer},
        {"geojson", layer, "--where", "POP > 3000 and NAME like 'Pr%'"},
        {"geojson", layer, "--bbox", box},
        {"geojson", layer, "--bbox", box, "--bbox-exact", "--fields", "NAME,DAY"},
        {"geojson", layer, "--range", "10:330", "-n"},
        {"geojson", layer, "--keep-crs", "--precision", "2", "--include-deleted"},
        {"csv", layer},
        {"csv", layer, "--wkt", "--to", "4326", "--precision", "6"},
        {"csv", layer, "--wkt", "--bbox", box, "--where", "SHARE >= 3", "--include-deleted"},
        {"csv", layer, "--fields", "NAME,SHARE", "--range", "100:"},
    };
    for (const auto &args : cases)
        ExpectSameOnThreads(args);

    // What the layer gives them to say reaches standard error once each.
    const Result r = RunTool({"geojson", layer, "-j", "5"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Count(r.err, "read as Latin-1"), 1u) << r.err;
    EXPECT_NE(r.err.find("busy.shp: record 17 cannot be read; written with a null geometry"), std::string::npos);
    EXPECT_NE(r.err.find("... and 7 more like these"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("6 deleted records left out"), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.out, "\"type\":\"Feature\""), size_t{kRecords - 6}) << "every record but the deleted ones";
}

TEST(ToolThreads, GeoJsonMergeSeparatesFeaturesAcrossLayersAsOnOneThread) {
    TempDir dir;
    const std::string a = dir / "busy", b = dir / "copy", empty = dir / "empty";
    WriteBusyLayer(a);
    for (const char *ext : {".shp", ".shx", ".dbf", ".prj"})
        std::filesystem::copy_file(a + ext, b + ext);
    WriteShapes(empty, SHPT_POLYGON, {});
    ExpectSameOnThreads({"geojson", "--merge", "--fields", "NAME", empty, a, b, "--where", "POP < 2000"});
}

TEST(ToolThreads, ConvertWritesTheSameLayerOnAnyNumberOfThreads) {
    TempDir dir;
    const std::string layer = dir / "busy";
    WriteBusyLayer(layer);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--to", "4326"},
        {"--fields", "NAME,SHARE", "--range", "5:410", "--include-deleted"},
        {"--where", "POP between 10 and 5000"},
    };
    for (const auto &extra : cases) {
        std::vector<Result> runs;
        for (const char *jobs : {"1", "5"}) {
            std::vector<std::string> args = {"convert", layer, dir / ("out" + std::string(jobs)), "--overwrite",
                                             "-j", jobs};
            args.insert(args.end(), extra.begin(), extra.end());
            runs.push_back(RunTool(args));
        }
        std::string shown;
        for (const std::string &s : extra)
            shown += " " + s;
        EXPECT_EQ(runs[0].code, runs[1].code) << shown << runs[0].err;
        EXPECT_EQ(runs[0].err, runs[1].err) << shown;
        for (const char *ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"})
            EXPECT_TRUE(testutil::ReadFile(dir / ("out1" + std::string(ext))) ==
                        testutil::ReadFile(dir / ("out5" + std::string(ext))))
                << shown << ": " << ext << " differs";
    }
}
