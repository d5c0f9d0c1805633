// geojson writes WGS 84 longitude/latitude: layers whose .prj names another
// system are reprojected (checked against published coordinates of known
// points, not against the tool's own output); --keep-crs keeps them as
// stored and says so; a layer without .prj is written as stored, with a
// warning when its coordinates cannot be longitude/latitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

// .prj files as ESRI software writes them.
const char kBritishNationalGrid[] =
    "PROJCS[\"British_National_Grid\",GEOGCS[\"GCS_OSGB_1936\",DATUM[\"D_OSGB_1936\",SPHEROID[\"Airy_1830\","
    "6377563.396,299.3249646]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",400000.0],PARAMETER[\"False_Northing\","
    "-100000.0],PARAMETER[\"Central_Meridian\",-2.0],PARAMETER[\"Scale_Factor\",0.9996012717],"
    "PARAMETER[\"Latitude_Of_Origin\",49.0],UNIT[\"Meter\",1.0]]";
const char kUtm17N[] =
    "PROJCS[\"WGS_1984_UTM_Zone_17N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
    "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",-81.0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],"
    "UNIT[\"Meter\",1.0]]";
const char kWebMercator[] =
    "PROJCS[\"WGS_1984_Web_Mercator_Auxiliary_Sphere\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Mercator_Auxiliary_Sphere\"],"
    "PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",0.0],"
    "PARAMETER[\"Standard_Parallel_1\",0.0],PARAMETER[\"Auxiliary_Sphere_Type\",0.0],UNIT[\"Meter\",1.0]]";
const char kWgs84[] =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
    "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";

void WritePoint(const std::string &layer, double x, double y, const char *prj) {
    WriteShapes(layer, SHPT_POINT, {Shape{SHPT_POINT, {}, {}, {x}, {y}}});
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, {{"1"}});
    if (prj != nullptr)
        testutil::WriteFile(layer + ".prj", Bytes(prj, prj + std::char_traits<char>::length(prj)));
}

// The position of the first Point in a GeoJSON text.
bool PointOf(const std::string &json, double &lon, double &lat) {
    const std::string key = "\"type\":\"Point\",\"coordinates\":[";
    const size_t at = json.find(key);
    if (at == std::string::npos)
        return false;
    char *end = nullptr;
    lon = std::strtod(json.c_str() + at + key.size(), &end);
    if (*end != ',')
        return false;
    lat = std::strtod(end + 1, &end);
    return *end == ']';
}

double Dms(double d, double m, double s) { return d + m / 60 + s / 3600; }

constexpr double kPi = 3.14159265358979323846;

// The OSGB36 -> WGS 84 Helmert transformation as the Ordnance Survey
// publishes it in "A guide to coordinate systems in Great Britain":
// geodetic to cartesian on Airy 1830, the seven parameters (the guide's
// WGS 84 -> OSGB36 values, negated), cartesian to geodetic on WGS 84.
// Heights are taken as 0.
void Osgb36ToWgs84(double lonDeg, double latDeg, double &lonOut, double &latOut) {
    const double a1 = 6377563.396, b1 = 6356256.909;
    const double e1 = (a1 * a1 - b1 * b1) / (a1 * a1);
    const double phi = latDeg * kPi / 180, lam = lonDeg * kPi / 180;
    const double nu = a1 / std::sqrt(1 - e1 * std::sin(phi) * std::sin(phi));
    const double x = nu * std::cos(phi) * std::cos(lam), y = nu * std::cos(phi) * std::sin(lam),
                 z = (1 - e1) * nu * std::sin(phi);
    const double sec = kPi / (180 * 3600);
    const double tx = 446.448, ty = -125.157, tz = 542.060, s = -20.4894e-6;
    const double rx = 0.1502 * sec, ry = 0.2470 * sec, rz = 0.8421 * sec;
    const double x2 = tx + (1 + s) * x - rz * y + ry * z;
    const double y2 = ty + rz * x + (1 + s) * y - rx * z;
    const double z2 = tz - ry * x + rx * y + (1 + s) * z;
    const double a2 = 6378137.0, f2 = 1 / 298.257223563;
    const double e2 = f2 * (2 - f2);
    const double p = std::hypot(x2, y2);
    double phi2 = std::atan2(z2, p * (1 - e2));
    for (int i = 0; i < 10; i++) {
        const double nu2 = a2 / std::sqrt(1 - e2 * std::sin(phi2) * std::sin(phi2));
        phi2 = std::atan2(z2 + e2 * nu2 * std::sin(phi2), p);
    }
    lonOut = std::atan2(y2, x2) * 180 / kPi;
    latOut = phi2 * 180 / kPi;
}

} // namespace

TEST(ToolCrs, ProjectedLayersArriveInWgs84AtTheirPublishedPositions) {
    if (!SHPIO_TOOL_WITH_PROJ)
        GTEST_SKIP() << "built without PROJ";
    struct Case {
        const char *what;
        double x, y;
        const char *prj;
        double lon, lat, tolerance; // degrees
    };
    // British National Grid: the Ordnance Survey's worked example of the
    // Transverse Mercator projection in "A guide to coordinate systems in
    // Great Britain": E 651409.903 m, N 313177.270 m is OSGB36
    // 52°39'27.2531"N 1°43'4.5177"E.  Its WGS 84 position follows from the
    // OS's published Helmert transformation, which the OS gives as good to
    // a few metres; PROJ applies that same transformation (EPSG:1314) when
    // the OSTN15 grid is absent, so they agree far closer than that.
    double lonBng = 0, latBng = 0;
    Osgb36ToWgs84(Dms(1, 43, 4.5177), Dms(52, 39, 27.2531), lonBng, latBng);
    const Case cases[] = {
        {"British National Grid", 651409.903, 313177.270, kBritishNationalGrid, lonBng, latBng, 1e-6},
        // UTM zone 17N: the CN Tower, 43°38'33.24"N 79°23'13.7"W, at
        // 630084 m E, 4833438 m N (Wikipedia, "Universal Transverse
        // Mercator coordinate system", section "Locating a position using
        // UTM coordinates").  The grid values are whole metres and the
        // longitude is given to 0.1": 3e-5 degrees is what they allow.
        {"UTM 17N", 630084, 4833438, kUtm17N, -Dms(79, 23, 13.7), Dms(43, 38, 33.24), 3e-5},
        // Web Mercator is defined on a sphere of radius 6378137 m (EPSG
        // guidance note 7-2): longitude x / R, latitude atan(sinh(y / R)).
        {"Web Mercator", 1113194.9079327357, 6446275.841017158, kWebMercator,
         1113194.9079327357 / 6378137.0 * 180 / kPi, std::atan(std::sinh(6446275.841017158 / 6378137.0)) * 180 / kPi,
         1e-9},
    };
    TempDir dir;
    int k = 0;
    for (const Case &c : cases) {
        const std::string layer = dir / ("p" + std::to_string(k++));
        WritePoint(layer, c.x, c.y, c.prj);
        const Result r = RunTool({"geojson", layer});
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        double lon = 0, lat = 0;
        ASSERT_TRUE(PointOf(r.out, lon, lat)) << r.out;
        EXPECT_NEAR(lon, c.lon, c.tolerance) << c.what;
        EXPECT_NEAR(lat, c.lat, c.tolerance) << c.what;
    }
    // The OSGB36 datum shift itself is about 100 m here: a conversion that
    // skipped it would fail the test above by far more than its tolerance.
    EXPECT_GT(std::fabs(lonBng - Dms(1, 43, 4.5177)), 1e-3);
}

TEST(ToolCrs, KeepCrsWgs84AndMissingPrj) {
    TempDir dir;
    // --keep-crs: as stored, and said.
    const std::string bng = dir / "bng";
    WritePoint(bng, 651409.903, 313177.270, kBritishNationalGrid);
    Result r = RunTool({"geojson", bng, "--keep-crs"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"coordinates\":[651409.903,313177.27]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "shpio: --keep-crs: coordinates written in the system of " + bng + ".prj (" +
                         (SHPIO_TOOL_WITH_PROJ ? "OSGB36 / British National Grid" : "British_National_Grid") +
                         "), not in WGS 84 longitude/latitude, so the output is not RFC 7946\n");

    // A .prj that names WGS 84 longitude/latitude: coordinates bit for bit.
    const std::string wgs = dir / "wgs";
    WritePoint(wgs, -0.1234567890123, 51.98765432109876, kWgs84);
    for (const char *keep : {"", "--keep-crs"}) {
        std::vector<std::string> args = {"geojson", wgs};
        if (*keep)
            args.push_back(keep);
        r = RunTool(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "") << keep;
        EXPECT_NE(r.out.find("\"coordinates\":[-0.1234567890123,51.98765432109876]"), std::string::npos) << r.out;
    }

    // No .prj: as stored; a warning only when they cannot be lon/lat.
    const std::string lonlat = dir / "lonlat";
    WritePoint(lonlat, 179.5, -89.5, nullptr);
    r = RunTool({"geojson", lonlat});
    EXPECT_EQ(r.err, "");
    const std::string metres = dir / "metres";
    WritePoint(metres, 651409.903, 313177.270, nullptr);
    r = RunTool({"geojson", metres});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\"coordinates\":[651409.903,313177.27]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "shpio: " + metres + ".shp: no .prj, and the coordinates (x 651409.903 .. 651409.903, y "
                                          "313177.27 .. 313177.27) cannot be longitude/latitude; written as "
                                          "stored, so the output is not RFC 7946\n");
}

TEST(ToolCrs, APrjThatCannotBeReadStopsTheConversion) {
    if (!SHPIO_TOOL_WITH_PROJ)
        GTEST_SKIP() << "built without PROJ";
    TempDir dir;
    const std::string layer = dir / "bad";
    WritePoint(layer, 1, 2, "PROJCS[\"half a system\",GEOGCS[");
    const Result r = RunTool({"geojson", layer, "-o", dir / "out.json"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("shpio: " + layer + ".prj: cannot read the coordinate system it names"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--keep-crs writes the coordinates as stored"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
    EXPECT_EQ(RunTool({"geojson", layer, "--keep-crs"}).code, 0);
}

// Degrees under a UTM .prj once became a point in the sea, and metres
// under a WGS 84 one passed silently: info, check and geojson test the
// bounds against the system's area of use.
TEST(ToolCrs, BoundsOutsideTheSystemsAreaOfUseAreSaid) {
    if (!SHPIO_TOOL_WITH_PROJ)
        GTEST_SKIP() << "built without PROJ";
    struct Case {
        const char *pszWhat;
        const char *pszPrj;
        double x, y;
        const char *pszSaid; // nullptr: nothing to say
    };
    const Case aCases[] = {
        {"degrees under UTM", kUtm17N, -79.39, 43.64,
         "lie outside the area where WGS 84 / UTM zone 17N is used (lon -84 .. -78, lat 0 .. 84), and look like "
         "longitude/latitude degrees rather than coordinates of WGS 84 / UTM zone 17N"},
        {"metres under WGS 84", kWgs84, 630084, 4833438,
         "names WGS 84, a longitude/latitude system, but the layer's bounds (x 630084 .. 630084, y 4833438 .. "
         "4833438) lie beyond -180 .. 180, -90 .. 90: the coordinates cannot be in it"},
        {"Toronto under the British grid", kBritishNationalGrid, 630084, 4833438, "lie"},
        {"Toronto under UTM 17N", kUtm17N, 630084, 4833438, nullptr},
        {"London under the British grid", kBritishNationalGrid, 530000, 180000, nullptr},
        {"degrees under WGS 84", kWgs84, -79.39, 43.64, nullptr},
        {"metres under Web Mercator", kWebMercator, -8837000, 5409000, nullptr},
    };
    TempDir dir;
    const std::string layer = dir / "site";
    for (const Case &c : aCases) {
        WritePoint(layer, c.x, c.y, c.pszPrj);
        const Result info = RunTool({"info", layer});
        const Result check = RunTool({"check", layer});
        const Result geojson = RunTool({"geojson", layer, "--keep-crs"});
        if (c.pszSaid == nullptr) {
            EXPECT_EQ(info.code, 0) << c.pszWhat << "\n" << info.out;
            EXPECT_EQ(check.code, 0) << c.pszWhat << "\n" << check.out;
            EXPECT_EQ(geojson.code, 0) << c.pszWhat << "\n" << geojson.err;
            continue;
        }
        EXPECT_EQ(info.code, 1) << c.pszWhat;
        EXPECT_NE(info.out.find("warning:    " + layer + ".prj"), std::string::npos) << c.pszWhat << "\n" << info.out;
        EXPECT_NE(info.out.find(c.pszSaid), std::string::npos) << c.pszWhat << "\n" << info.out;
        EXPECT_EQ(check.code, 1) << c.pszWhat;
        EXPECT_NE(check.out.find(c.pszSaid), std::string::npos) << c.pszWhat << "\n" << check.out;
        EXPECT_EQ(geojson.code, 1) << c.pszWhat;
        EXPECT_NE(geojson.err.find(c.pszSaid), std::string::npos) << c.pszWhat << "\n" << geojson.err;
    }
}

namespace {

// Web Mercator of a longitude/latitude: EPSG guidance note 7-2, on the
// sphere of radius 6378137 m.
void WebMercator(double lon, double lat, double &x, double &y) {
    const double r = 6378137.0;
    x = r * lon * kPi / 180;
    y = r * std::log(std::tan(kPi / 4 + lat * kPi / 360));
}

// The numbers of a WKT point "POINT (x y)".
bool WktPointOf(const std::string &text, double &x, double &y) {
    const size_t at = text.find("POINT (");
    if (at == std::string::npos)
        return false;
    char *end = nullptr;
    x = std::strtod(text.c_str() + at + 7, &end);
    if (*end != ' ')
        return false;
    y = std::strtod(end + 1, &end);
    return *end == ')';
}

} // namespace

// --from names the system of the input's coordinates (over a missing or a
// wrong .prj), --to the one to write, in every form PROJ takes; the points
// land where published formulas and surveys put them.
TEST(ToolCrs, FromAndToNameTheSystemsOfEveryOutput) {
    if (!SHPIO_TOOL_WITH_PROJ)
        GTEST_SKIP() << "built without PROJ";
    TempDir dir;
    const double cnLon = -Dms(79, 23, 13.7), cnLat = Dms(43, 38, 33.24); // the CN Tower, at UTM 17N 630084 4833438
    double eiffelX = 0, eiffelY = 0;
    WebMercator(2.2945, 48.8584, eiffelX, eiffelY);
    const std::string utmPrj = dir / "utm.prj";
    testutil::WriteFile(utmPrj, Bytes(kUtm17N, kUtm17N + std::char_traits<char>::length(kUtm17N)));
    struct Case {
        const char *what;
        double x, y;
        const char *prj; // null: no .prj
        std::vector<std::string> options;
        double wantX, wantY, tolerance;
    };
    const Case cases[] = {
        {"--to an EPSG code", 2.2945, 48.8584, kWgs84, {"--to", "EPSG:3857"}, eiffelX, eiffelY, 1e-6},
        {"--to a bare code", 2.2945, 48.8584, nullptr, {"--from", "4326", "--to", "3857"}, eiffelX, eiffelY, 1e-6},
        {"--to a PROJ string", 2.2945, 48.8584, kWgs84,
         {"--to", "+proj=merc +a=6378137 +b=6378137 +units=m"}, eiffelX, eiffelY, 1e-6},
        {"--to a .prj file", cnLon, cnLat, kWgs84, {"--to", utmPrj}, 630084, 4833438, 2.0},
        {"--from over a missing .prj", 630084, 4833438, nullptr, {"--from", "EPSG:32617"}, cnLon, cnLat, 3e-5},
        {"--from over a wrong .prj", 630084, 4833438, kWgs84, {"--from", "32617"}, cnLon, cnLat, 3e-5},
        {"--from WKT", 630084, 4833438, nullptr, {"--from", kUtm17N}, cnLon, cnLat, 3e-5},
    };
    int k = 0;
    for (const Case &c : cases) {
        const std::string layer = dir / ("p" + std::to_string(k++));
        WritePoint(layer, c.x, c.y, c.prj);
        std::vector<std::string> args = {"geojson", layer};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = RunTool(args);
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        double x = 0, y = 0;
        ASSERT_TRUE(PointOf(r.out, x, y)) << c.what << "\n" << r.out;
        EXPECT_NEAR(x, c.wantX, c.tolerance) << c.what;
        EXPECT_NEAR(y, c.wantY, c.tolerance) << c.what;

        // csv --wkt converts the same way (its default is the layer's own
        // system, so a case without --to names WGS 84).
        args[0] = "csv";
        args.push_back("--wkt");
        if (std::find(args.begin(), args.end(), "--to") == args.end())
            args.insert(args.end(), {"--to", "EPSG:4326"});
        r = RunTool(args);
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        ASSERT_TRUE(WktPointOf(r.out, x, y)) << c.what << "\n" << r.out;
        EXPECT_NEAR(x, c.wantX, c.tolerance) << c.what;
        EXPECT_NEAR(y, c.wantY, c.tolerance) << c.what;
    }

    // Output in another system than WGS 84 is said to be outside RFC 7946
    // and names its system for older readers.
    const std::string eiffel = dir / "p0";
    const Result r = RunTool({"geojson", eiffel, "--to", "EPSG:2154"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "shpio: --to: coordinates written in RGF93 v1 / Lambert-93, not in WGS 84 longitude/latitude, "
                     "so the output is not RFC 7946\n");
    EXPECT_EQ(r.out.rfind("{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":{\"name\":"
                          "\"urn:ogc:def:crs:EPSG::2154\"}},\"features\":[\n",
                          0),
              0u)
        << r.out;
}

// import --to reprojects the features and writes the .prj of the system it
// wrote; geojson brings them back to where they were.
TEST(ToolCrs, ImportWritesTheSystemItWasAskedFor) {
    if (!SHPIO_TOOL_WITH_PROJ)
        GTEST_SKIP() << "built without PROJ";
    TempDir dir;
    const double cnLon = -Dms(79, 23, 13.7), cnLat = Dms(43, 38, 33.24);
    char json[512];
    std::snprintf(json, sizeof json,
                  "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":{\"ID\":1},"
                  "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[%.17g,%.17g],[%.17g,%.17g],[%.17g,%.17g],"
                  "[%.17g,%.17g]]]}}]}",
                  cnLon, cnLat, cnLon + 0.01, cnLat, cnLon + 0.01, cnLat + 0.01, cnLon, cnLat);
    testutil::WriteFile(dir / "in.json", Bytes(json, json + std::strlen(json)));
    Result r = RunTool({"import", dir / "in.json", dir / "utm", "--to", "EPSG:32617"});
    if (r.err.find("built without") != std::string::npos)
        GTEST_SKIP() << "built without import";
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadText(dir / "utm.prj").rfind("PROJCS[\"WGS_1984_UTM_Zone_17N\",", 0), 0u) << ReadText(dir / "utm.prj");
    SHPHandle h = SHPOpen((dir / "utm").c_str(), "rb");
    ASSERT_NE(h, nullptr);
    SHPObject *o = SHPReadObject(h, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_NEAR(o->padfX[0], 630084, 2.0);
    EXPECT_NEAR(o->padfY[0], 4833438, 2.0);
    EXPECT_EQ(SHPRewindObject(nullptr, o), 0) << "rings in the shapefile's orientation";
    SHPDestroyObject(o);
    SHPClose(h);
    r = RunTool({"geojson", dir / "utm", "--precision", "9"});
    EXPECT_EQ(r.code, 0) << r.err;
    char first[96];
    std::snprintf(first, sizeof first, "[[[%.9f,%.9f],", cnLon, cnLat);
    std::string want = first;
    while (want.find("0,") != std::string::npos)
        want.replace(want.find("0,"), 2, ","); // trailing zeros go
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

// --precision rounds every written coordinate, and only those; -0 is 0.
TEST(ToolCrs, PrecisionRoundsTheWrittenCoordinates) {
    TempDir dir;
    const std::string layer = dir / "p";
    WritePoint(layer, -0.1234567890123, 51.98765432109876, kWgs84);
    struct Case {
        const char *command;
        const char *precision;
        const char *want;
    } cases[] = {
        {"geojson", "3", "\"coordinates\":[-0.123,51.988]"},
        {"geojson", "0", "\"coordinates\":[0,52]"},
        {"geojson", "15", "\"coordinates\":[-0.1234567890123,51.98765432109876]"},
        {"geojson", "14", "\"coordinates\":[-0.1234567890123,51.98765432109876]"},
        {"geojson", "13", "\"coordinates\":[-0.1234567890123,51.9876543210988]"},
        {"csv", "2", "POINT (-0.12 51.99),1"},
        {"csv", "0", "POINT (0 52),1"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {c.command, layer, "--precision", c.precision};
        if (std::string(c.command) == "csv")
            args.push_back("--wkt");
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << c.command << " " << c.precision << "\n" << r.out;
    }
}

// What cannot be done is refused before anything is written.
TEST(ToolCrs, SystemsThatCannotBeUsedAreRefused) {
    TempDir dir;
    const std::string layer = dir / "p", bare = dir / "bare";
    WritePoint(layer, 1, 2, kWgs84);
    WritePoint(bare, 1, 2, nullptr);
    struct Case {
        std::vector<std::string> args;
        const char *message; // part of the message
        bool bWithProj;      // only in a build with PROJ
    } cases[] = {
        {{"geojson", layer, "--to", "EPSG:999999"}, "--to EPSG:999999: not a coordinate system PROJ knows", true},
        {{"geojson", layer, "--to", "no such system"}, "--to no such system: not a coordinate system", true},
        {{"geojson", layer, "--from", ""}, "--from: expected a coordinate system", false},
        {{"geojson", bare, "--to", "EPSG:3857"}, "bare.shp has no .prj, so the system of its coordinates is unknown; "
                                                  "--from names it", false},
        {{"geojson", layer, "--keep-crs", "--to", "EPSG:4326"}, "--keep-crs and --to ask for different things", false},
        {{"geojson", layer, "--precision", "16"}, "--precision: Value 16 not in range", false},
        {{"csv", layer, "--to", "EPSG:4326"}, "--from, --to and --precision apply to the WKT column", false},
    };
    for (const Case &c : cases) {
        if (c.bWithProj && !SHPIO_TOOL_WITH_PROJ)
            continue;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir / "out"});
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.message;
    }
}

// --bbox is in the output's system (lon/lat for GeoJSON), or the one
// --bbox-crs names; the index searches the layer's coordinates around it
// and each feature is tested in the box's own system.
TEST(ToolCrs, BoxesInTheOutputsSystemOrTheOneNamed) {
    if (!SHPIO_TOOL_WITH_PROJ)
        GTEST_SKIP() << "built without PROJ";
    TempDir dir;
    const std::string layer = dir / "utm";
    // The CN Tower, a point 10 km east of it, and one far north.
    WriteShapes(layer, SHPT_POINT,
                {Shape{SHPT_POINT, {}, {}, {630084}, {4833438}}, Shape{SHPT_POINT, {}, {}, {640084}, {4833438}},
                 Shape{SHPT_POINT, {}, {}, {700000}, {5000000}}});
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, {{"0"}, {"1"}, {"2"}});
    testutil::WriteFile(layer + ".prj", Bytes(kUtm17N, kUtm17N + std::char_traits<char>::length(kUtm17N)));
    double mx = 0, my = 0;
    WebMercator(-Dms(79, 23, 13.7), Dms(43, 38, 33.24), mx, my);
    const std::string mercator = std::to_string(mx - 500) + "," + std::to_string(my - 500) + "," +
                                 std::to_string(mx + 500) + "," + std::to_string(my + 500);
    const std::string lonlat = "-79.40,43.63,-79.38,43.65";
    struct Case {
        std::vector<std::string> args;
        const char *ids; // the IDs kept
    } cases[] = {
        {{"geojson", layer, "--bbox", lonlat}, "0"},
        {{"geojson", layer, "--bbox", "-79.40,43.60,-79.20,43.70"}, "0 1"},
        {{"geojson", layer, "--bbox", "630000,4833000,631000,4834000", "--bbox-crs", "layer"}, "0"},
        {{"geojson", layer, "--bbox", "630000,4833000,631000,4834000", "--keep-crs"}, "0"},
        {{"geojson", layer, "--bbox", mercator, "--bbox-crs", "EPSG:3857"}, "0"},
        {{"geojson", layer, "--bbox", mercator, "--to", "3857"}, "0"},
        {{"csv", layer, "--bbox", "630000,4833000,631000,4834000"}, "0"},
        {{"csv", layer, "--wkt", "--to", "4326", "--bbox", lonlat}, "0"},
        {{"csv", layer, "--bbox", lonlat, "--bbox-crs", "4326"}, "0"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--fields", "ID"});
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 0) << c.args[3] << "\n" << r.err;
        // The IDs: after "ID": in GeoJSON, at the end of each CSV line.
        std::string ids;
        if (c.args[0] == "geojson") {
            for (size_t at = r.out.find("\"ID\":"); at != std::string::npos; at = r.out.find("\"ID\":", at + 1))
                ids += (ids.empty() ? "" : " ") + r.out.substr(at + 5, 1);
        } else {
            for (size_t at = r.out.find("\r\n"); (at = r.out.find("\r\n", at + 2)) != std::string::npos;)
                ids += (ids.empty() ? "" : " ") + r.out.substr(at - 1, 1);
        }
        EXPECT_EQ(ids, c.ids) << c.args[0] << " " << c.args[3] << (c.args.size() > 4 ? " " + c.args[4] : "");
    }
    // convert writes the features of the box, in the output's system.
    Result r = RunTool({"convert", layer, dir / "box", "--to", "EPSG:4326", "--bbox", lonlat});
    EXPECT_EQ(r.code, 0) << r.err;
    SHPHandle h = SHPOpen((dir / "box").c_str(), "rb");
    ASSERT_NE(h, nullptr);
    int n = 0;
    SHPGetInfo(h, &n, nullptr, nullptr, nullptr);
    EXPECT_EQ(n, 1);
    SHPClose(h);
}
