// shpio import: GeoJSON to a layer.  Round trips through geojson, the
// schema inferred from the values, names made to fit, values that do not
// fit reported, one layer per kind, errors with line and column that leave
// nothing behind, and the imported files as another reader sees them.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

// Two JSON texts hold the same value: numbers compared as doubles, members
// in any order.
bool SameJson(simdjson::dom::element a, simdjson::dom::element b, std::string &why) {
    using simdjson::dom::element_type;
    // INT64, UINT64 and DOUBLE count as one kind here, so 5 in one text and 5.0 in the other reach
    // the comparison as doubles instead of failing the type test further down.
    auto isNumber = [](element_type t) {
        return t == element_type::INT64 || t == element_type::UINT64 || t == element_type::DOUBLE;
    };
    if (isNumber(a.type()) && isNumber(b.type())) {
        const double x = double(a), y = double(b);
        // Equality is exact, with no tolerance, so a coordinate such as 1.0 / 3 has to survive to
        // its last bit. Integers pass through double too, so two that differ only beyond its 53
        // bits of precision compare as equal.
        if (x == y)
            return true;
        why = "numbers " + simdjson::minify(a) + " and " + simdjson::minify(b);
        return false;
    }
    // True and false share one type and get past this test; the default case tells them apart by
    // their text.
    if (a.type() != b.type()) {
        why = simdjson::minify(a) + " against " + simdjson::minify(b);
        return false;
    }
    switch (a.type()) {
    case element_type::ARRAY: {
        simdjson::dom::array x = a, y = b;
        // The lengths have to agree before the walk, because the loop tests only i against its end
        // and j simply follows.
        if (x.size() != y.size()) {
            why = "arrays of different lengths: " + simdjson::minify(a).substr(0, 200) + " against " +
                  simdjson::minify(b).substr(0, 200);
            return false;
        }
        auto j = y.begin();
        for (auto i = x.begin(); i != x.end(); ++i, ++j)
            if (!SameJson(*i, *j, why))
                return false;
        return true;
    }
    case element_type::OBJECT: {
        simdjson::dom::object x = a, y = b;
        // Equal sizes together with every key of x found in y mean that y has no member of its
        // own, as long as no key is repeated. That spares a second pass from y to x.
        if (x.size() != y.size()) {
            why = "objects of different sizes: " + simdjson::minify(a) + " against " + simdjson::minify(b);
            return false;
        }
        for (auto field : x) {
            simdjson::dom::element other;
            if (y[field.key].get(other) != simdjson::SUCCESS) {
                why = "member " + std::string(field.key) + " missing";
                return false;
            }
            // The innermost mismatch sets why and each level above just returns false, so the
            // message shows the smallest differing piece and not the whole document.
            if (!SameJson(field.value, other, why))
                return false;
        }
        return true;
    }
    default:
        // Strings, booleans and null end up here. Minifying writes the parsed value anew, so two
        // spellings of a string that differ only in their escapes give the same text.
        if (simdjson::minify(a) == simdjson::minify(b))
            return true;
        why = simdjson::minify(a) + " against " + simdjson::minify(b);
        return false;
    }
}

void ExpectSameJson(const std::string &a, const std::string &b) {
    // Each text needs its own parser: a simdjson DOM element points into memory its parser owns,
    // and a second parse with the same parser would invalidate the first element.
    simdjson::dom::parser pa, pb;
    simdjson::dom::element ea, eb;
    // A failed ASSERT leaves this helper but not the test that called it; the failure is recorded
    // and the caller goes on with its next line.
    ASSERT_EQ(pa.parse(a).get(ea), simdjson::SUCCESS) << a;
    ASSERT_EQ(pb.parse(b).get(eb), simdjson::SUCCESS) << b;
    std::string why;
    EXPECT_TRUE(SameJson(ea, eb, why)) << why;
}

void WriteText(const std::string &path, const std::string &text) {
    // Copying by iterators takes the whole length of the string, so inputs with zero bytes or
    // broken UTF-8 are not cut short on the way to the file.
    testutil::WriteFile(path, Bytes(text.begin(), text.end()));
}

// A set, because directory iteration has no defined order. Subfolders are named but not entered.
std::set<std::string> Listing(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Input and output names are fixed, so a second call in the same folder meets the layer the first
// one left. Tests that import repeatedly pass --overwrite in extra, unless the refusal is what
// they test.
Result Import(const TempDir &dir, const std::string &json, std::vector<std::string> extra = {}) {
    WriteText(dir / "in.json", json);
    std::vector<std::string> args = {"import", dir / "in.json", dir / "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args);
}

// Both arguments are raw JSON text, so a caller can pass null or deliberately broken text. The
// columns in the error test rest on this exact layout: the text before the geometry is 29 bytes,
// which puts the geometry at column 30.
std::string Feature(const std::string &geometry, const std::string &properties) {
    return "{\"type\":\"Feature\",\"geometry\":" + geometry + ",\"properties\":" + properties + "}";
}

std::string Collection(const std::vector<std::string> &features) {
    std::string s = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (size_t i = 0; i < features.size(); i++)
        s += (i > 0 ? ",\n" : "\n") + features[i];
    return s + "\n]}\n";
}

// The text is 36 bytes long. After the 29 bytes before it and the 14 of the properties key, the
// properties value starts at column 80, a position the error test expects.
const std::string kPoint = "{\"type\":\"Point\",\"coordinates\":[1,2]}";

// One column of a .dbf as read back through shapelib, with the equality and the printing that
// EXPECT_EQ needs to compare whole schemas and show them when they differ.
struct FieldSeen {
    std::string name;
    char chType;
    int nWidth, nDecimals;
    bool operator==(const FieldSeen &o) const {
        return name == o.name && chType == o.chType && nWidth == o.nWidth && nDecimals == o.nDecimals;
    }
};

// GoogleTest finds this operator by the argument's type and prints a field as, for example, "num N
// 5.1" in place of a dump of bytes.
std::ostream &operator<<(std::ostream &os, const FieldSeen &f) {
    return os << f.name << " " << f.chType << " " << f.nWidth << "." << f.nDecimals;
}

std::vector<FieldSeen> FieldsOf(const std::string &layer) {
    std::vector<FieldSeen> fields;
    DBFHandle h = DBFOpen(layer.c_str(), "rb");
    // A table that does not open gives an empty list, so a comparison with an expected schema
    // fails with a readable difference.
    if (h == nullptr)
        return fields;
    for (int i = 0; i < DBFGetFieldCount(h); i++) {
        // Shapelib copies the field name into the caller's buffer: up to 11 characters and the
        // closing zero, hence 12.
        char sz[12] = {};
        int w = 0, d = 0;
        DBFGetFieldInfo(h, i, sz, &w, &d);
        // The native type is the letter stored in the file. It is taken instead of the return
        // value of DBFGetFieldInfo because the expected schemas are written in letters such as 'D'
        // and 'L'.
        fields.push_back({sz, DBFGetNativeFieldType(h, i), w, d});
    }
    DBFClose(h);
    return fields;
}

} // namespace

TEST(ToolImport, RoundTripThroughGeoJsonKeepsTheFeatures) {
    TempDir dir;
    std::vector<std::string> layers;
    layers.push_back(dir / "parcels");
    WriteParcels(layers.back());
    // Every family the format shares with GeoJSON, 2D and 3D, with a
    // multipolygon whose second polygon has a hole.
    Shape multi{SHPT_POLYGON};
    // Two separate outer squares and then a hole that lies inside the second one, at 12 to 14
    // within 10 to 20. The import has to give the hole back to the right polygon for the second
    // export to match the first.
    AddSquare(multi, 0, 0, 4, 4, true);
    AddSquare(multi, 10, 10, 20, 20, true);
    AddSquare(multi, 12, 12, 14, 14, false);
    // The numbers are picked to be hard to print and read back: 0.1 and 1.0 / 3 have no finite
    // binary or decimal form respectively, and 5e-324 is the smallest positive double. The null
    // shape in the points checks that a record without geometry keeps its place.
    const struct {
        const char *name;
        int nType;
        std::vector<Shape> shapes;
    } families[] = {
        {"points", SHPT_POINT, {Shape{SHPT_POINT, {}, {}, {0.1}, {-7.25}}, Shape{SHPT_NULL}}},
        {"pointsz", SHPT_POINTZ, {Shape{SHPT_POINTZ, {}, {}, {1e21}, {1.0 / 3}, {5e-324}, {0}}}},
        {"multipoints", SHPT_MULTIPOINT, {Shape{SHPT_MULTIPOINT, {}, {}, {1, 2}, {3, 4}}}},
        {"lines", SHPT_ARC, {Shape{SHPT_ARC, {0}, {}, {0, 1.5}, {0, 2.5}}}},
        {"linesz", SHPT_ARCZ, {Shape{SHPT_ARCZ, {0, 2}, {}, {0, 1, 5, 6}, {0, 1, 5, 6}, {1, 2, 3, 4}, {0, 0, 0, 0}}}},
        {"multipolygons", SHPT_POLYGON, {multi}},
    };
    // Each family becomes a layer of its own beside the parcels, and all of them go through the
    // same loop afterwards.
    for (const auto &f : families) {
        layers.push_back(dir / f.name);
        WriteShapes(layers.back(), f.nType, f.shapes);
        std::vector<std::vector<std::string>> rows;
        // Record 0 gets the ID 0 and a name with a two-byte character, record 1 the ID 7 and a
        // null name, so a null attribute is also carried around in the layer that has two shapes.
        for (size_t i = 0; i < f.shapes.size(); i++)
            rows.push_back({std::to_string(i * 7), i % 2 ? "<null>" : "caf\xc3\xa9"});
        WriteTable(layers.back(), {{"ID", DBFT_INTEGER, 5, 0}, {"NAME", DBFT_STRING, 10, 0}}, rows);
    }
    // For each layer: export it, import that text under a new name, export the result and compare
    // the two exports. The first export is the reference, so this shows that import undoes export,
    // not that the export itself is right.
    for (const std::string &layer : layers) {
        const Result first = RunTool({"geojson", layer});
        ASSERT_EQ(first.code, 0) << layer << first.err;
        WriteText(layer + ".json", first.out);
        const Result imported = RunTool({"import", layer + ".json", layer + "_again"});
        ASSERT_EQ(imported.code, 0) << layer << imported.err;
        // x 1e21 is no longitude: the WGS 84 .prj would be wrong.
        const bool bBeyondLonLat = layer == dir / "pointsz";
        // Both sides are booleans, so this checks two directions at once: the message has to
        // appear for pointsz and must be absent for every other layer.
        EXPECT_EQ(imported.err.find("the coordinates cannot be in it; no .prj written\n") != std::string::npos,
                  bBeyondLonLat)
            << layer << imported.err;
        EXPECT_EQ(std::filesystem::exists(layer + "_again.prj"), !bBeyondLonLat) << layer;
        const Result second = RunTool({"geojson", layer + "_again"});
        ASSERT_EQ(second.code, 0) << layer << second.err;
        // Compared as values and not as text, so the order of members or the spelling of a number
        // does not matter, while the order of features and vertices does.
        ExpectSameJson(first.out, second.out);
        // The layer the import writes is sound.
        const Result check = RunTool({"check", layer + "_again"});
        EXPECT_EQ(check.code, 0) << layer << check.out;
    }
}

TEST(ToolImport, SchemaFromTheValuesOfAllFeatures) {
    TempDir dir;
    // Each property shows one inference rule across the features. The third feature has no
    // properties at all and must neither change a type nor widen a field.
    const Result r = Import(dir, Collection({
                                     Feature(kPoint, "{\"flag\":true,\"int\":12,\"num\":1.5,\"day\":\"2024-02-29\","
                                                     "\"text\":\"caf\xc3\xa9\",\"mixed\":1,\"nested\":{\"a\":[1, 2]},"
                                                     "\"late\":null,\"tiny\":1e-7,\"big\":123456789012345678901}"),
                                     Feature(kPoint, "{\"flag\":false,\"int\":-12345,\"num\":-20,\"day\":null,"
                                                     "\"text\":\"ab\",\"mixed\":\"one\",\"nested\":[true],"
                                                     "\"late\":\"2023-02-29\",\"tiny\":2,\"big\":-1}"),
                                     Feature(kPoint, "{}"),
                                 }));
    ASSERT_EQ(r.code, 0) << r.err;
    // Nothing was renamed, cut or dropped, and an import that loses nothing writes nothing to
    // standard error.
    EXPECT_EQ(r.err, "");
    // A width is that of the longest value as it will be written: -12345 takes 6, and -20 takes 5
    // because 1.5 forces one decimal on the whole column. A column with mixed kinds falls back to
    // text, so 1 beside "one" gives C 3. The integer of 21 digits is beyond 64 bits and still gets
    // a numeric field.
    EXPECT_EQ(FieldsOf(dir / "out"), (std::vector<FieldSeen>{
                                         {"flag", 'L', 1, 0},
                                         {"int", 'N', 6, 0},
                                         {"num", 'N', 5, 1},     // "-20.0"
                                         {"day", 'D', 8, 0},
                                         {"text", 'C', 5, 0},    // UTF-8 bytes
                                         {"mixed", 'C', 3, 0},
                                         {"nested", 'C', 11, 0}, // {"a":[1,2]}
                                         {"late", 'C', 10, 0},   // not a date
                                         {"tiny", 'N', 9, 7},    // 0.0000001
                                         {"big", 'N', 21, 0},
                                     }));
    // A null value and a missing property end up alike, as NULL. The digits of big come back
    // complete, which a detour through double would not manage, and 2 in the column tiny is padded
    // to its seven decimals.
    const Result dump = RunTool({"dump", "--records", dir / "out"});
    EXPECT_EQ(dump.out, "encoding: UTF-8 (from " + (dir / "out.cpg") + "), shown as UTF-8\n"
                        "record 0\n  flag = T\n  int = 12\n  num = 1.5\n  day = 20240229\n  text = \"caf\xc3\xa9\"\n"
                        "  mixed = \"1\"\n  nested = \"{\\\"a\\\":[1,2]}\"\n  late = NULL\n  tiny = 0.0000001\n"
                        "  big = 123456789012345678901\n"
                        "record 1\n  flag = F\n  int = -12345\n  num = -20.0\n  day = NULL\n  text = \"ab\"\n"
                        "  mixed = \"one\"\n  nested = \"[true]\"\n  late = \"2023-02-29\"\n  tiny = 2.0000000\n"
                        "  big = -1\n"
                        "record 2\n  flag = NULL\n  int = NULL\n  num = NULL\n  day = NULL\n  text = NULL\n"
                        "  mixed = NULL\n  nested = NULL\n  late = NULL\n  tiny = NULL\n  big = NULL\n");
    // The doubles read back as the same doubles, written in their
    // shortest form.
    const Result json = RunTool({"geojson", dir / "out"});
    // The field holds -20.0, but the export prints the number and not the stored text, so the
    // decimal added for the column's sake disappears again.
    EXPECT_NE(json.out.find("\"num\":-20,"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"tiny\":1e-07,"), std::string::npos) << json.out;
}

TEST(ToolImport, NamesCutToTenBytesAndMadeUnique) {
    TempDir dir;
    // The first two names have the same first ten bytes. The third differs from the cut name only
    // in case and still counts as a clash. The last is six characters of two bytes each, of which
    // five fit.
    const Result r = Import(dir, Collection({Feature(kPoint, "{\"POPULATION_2020\":1,\"POPULATION_2021\":2,"
                                                             "\"population\":3,\"\":4,\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
                                                             "\xa9\xc3\xa9\xc3\xa9\":5}")}));
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> names;
    for (const FieldSeen &f : FieldsOf(dir / "out"))
        names.push_back(f.name);
    // A suffix takes its room from the name: eight bytes and "_1" make ten. The number goes on to
    // _2 for the third name although its letters are lower case, and an empty name becomes FIELD.
    EXPECT_EQ(names, (std::vector<std::string>{"POPULATION", "POPULATI_1", "populati_2", "FIELD",
                                               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}));
    // Renaming is reported, but the exit code stays 0, unlike the code 1 for a value that had to
    // be cut.
    EXPECT_EQ(r.err, "shpio: property names made into field names (10 bytes at most, unique): \"POPULATION_2020\" -> "
                     "POPULATION, \"POPULATION_2021\" -> POPULATI_1, \"population\" -> populati_2, \"\" -> FIELD, "
                     "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\" -> \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n");
}

TEST(ToolImport, ValuesTheFormatCannotHoldAreReported) {
    TempDir dir;
    // Longer than the 254 bytes a character field can have here, so 46 bytes have to go.
    const std::string longText(300, 'x');
    const Result r = Import(dir, Collection({Feature(kPoint, "{\"id\":1,\"note\":\"" + longText + "\"}"),
                                             Feature(kPoint, "{\"id\":2,\"note\":\"short\"}")}));
    // Exit code 1 stands for a layer that was written with something lost; the checks below still
    // read that layer.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "shpio: feature 0, property \"note\" (field note): text of 300 bytes cut to 254\n");
    EXPECT_EQ(FieldsOf(dir / "out")[1], (FieldSeen{"note", 'C', 254, 0}));
    const Result dump = RunTool({"dump", "--records", "--range", "0", dir / "out"});
    EXPECT_NE(dump.out.find("note = \"" + std::string(254, 'x') + "\"\n"), std::string::npos) << dump.out;
}

TEST(ToolImport, GeometryMappingAndRingOrientation) {
    TempDir dir;
    // RFC 7946 rings: outer counter-clockwise, hole clockwise; the second
    // ring is not closed.
    const std::string polygon = "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[10,0],[10,10],[0,10],[0,0]],"
                                "[[2,2],[2,8],[8,8],[8,2]]]}";
    // With a single kind of geometry in the input, the feature without one is kept and becomes a
    // null shape, so records and features stay in step.
    Result r = Import(dir, Collection({Feature(polygon, "{}"), Feature("null", "{}")}));
    ASSERT_EQ(r.code, 0) << r.err;
    Result dump = RunTool({"dump", "--shapes", dir / "out"});
    // Shapefiles want outer rings clockwise and holes counter-clockwise, the reverse of RFC 7946,
    // so both rings come out turned round with their first vertex in place. The hole came with
    // four positions and has five here because the import closed it: 5 + 5 = 10 vertices.
    EXPECT_EQ(dump.out, "record 0\n  shape: Polygon (5), 2 parts, 10 vertices\n  box: 0 0 10 10\n"
                        "  part 0: Ring, vertices 0 to 4\n    0 0\n    0 10\n    10 10\n    10 0\n    0 0\n"
                        "  part 1: Ring, vertices 5 to 9\n    2 2\n    8 2\n    8 8\n    2 8\n    2 2\n"
                        "record 1\n  shape: NullShape (0)\n");
    EXPECT_EQ(RunTool({"check", dir / "out"}).code, 0);

    // Each geometry stands alone as the whole input. One line with a third number makes the whole
    // MultiLineString an ArcZ, and a collection of a point and a multipoint is merged into one
    // MultiPoint record.
    const struct {
        std::string geometry;
        int nType;
    } cases[] = {
        {"{\"type\":\"Point\",\"coordinates\":[1,2,3]}", SHPT_POINTZ},
        {"{\"type\":\"MultiPoint\",\"coordinates\":[[1,2],[3,4]]}", SHPT_MULTIPOINT},
        {"{\"type\":\"LineString\",\"coordinates\":[[1,2],[3,4]]}", SHPT_ARC},
        {"{\"type\":\"MultiLineString\",\"coordinates\":[[[1,2],[3,4]],[[5,6,7],[8,9,10]]]}", SHPT_ARCZ},
        {"{\"type\":\"MultiPolygon\",\"coordinates\":[[[[0,0],[1,0],[1,1],[0,0]]]]}", SHPT_POLYGON},
        {"{\"type\":\"GeometryCollection\",\"geometries\":[{\"type\":\"Point\",\"coordinates\":[1,2]},"
         "{\"type\":\"MultiPoint\",\"coordinates\":[[3,4]]}]}",
         SHPT_MULTIPOINT},
    };
    for (const auto &c : cases) {
        // Only the .shp is removed. The other files of the previous layer stay, so each round
        // imports over a partial layer and needs --overwrite.
        std::filesystem::remove_all(dir / "out.shp");
        r = Import(dir, c.geometry, {"--overwrite"});
        ASSERT_EQ(r.code, 0) << c.geometry << r.err;
        SHPHandle h = SHPOpen((dir / "out").c_str(), "rb");
        ASSERT_NE(h, nullptr);
        int n = 0, t = 0;
        SHPGetInfo(h, &n, &t, nullptr, nullptr);
        SHPClose(h);
        EXPECT_EQ(t, c.nType) << c.geometry;
        // One record even where the geometry has several lines or members: parts of one geometry
        // are not split into records.
        EXPECT_EQ(n, 1) << c.geometry;
    }
}

TEST(ToolImport, MixedKindsGiveOneLayerEachUnlessTypeChoosesOne) {
    TempDir dir;
    // Two features with points, one with lines and one without geometry. Point and MultiPoint
    // count as the same kind, so this makes two layers and not three.
    const std::string json = Collection({
        Feature(kPoint, "{\"a\":1}"),
        Feature("{\"type\":\"LineString\",\"coordinates\":[[0,0],[1,1]]}", "{\"b\":\"x\"}"),
        Feature("{\"type\":\"MultiPoint\",\"coordinates\":[[0,0],[1,1]]}", "{\"a\":2}"),
        Feature("null", "{\"a\":3}"),
    });
    Result r = Import(dir, json);
    ASSERT_EQ(r.code, 0) << r.err;
    // The points layer takes MultiPoint because one of its two features needs it. The null
    // geometry belongs to neither layer, so it is left out and the message says so.
    EXPECT_EQ(r.err, "shpio: " + dir / "in.json" + " holds more than one kind of geometry; written as one layer each: " +
                         dir / "out_points" + " (2 records, MultiPoint), " + dir / "out_lines" +
                         " (1 record, Arc)\n"
                         "shpio: 1 feature with a null geometry left out (with --type, one layer keeps them as null "
                         "shapes)\n");
    // The schema is inferred per layer: the points do not get the field b, nor the lines the field
    // a.
    EXPECT_EQ(FieldsOf(dir / "out_points"), (std::vector<FieldSeen>{{"a", 'N', 1, 0}}));
    EXPECT_EQ(FieldsOf(dir / "out_lines"), (std::vector<FieldSeen>{{"b", 'C', 1, 0}}));
    // No layer has the plain name when the output is split, which is also why the next import can
    // do without --overwrite.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.shp"));

    r = Import(dir, json, {"--type", "point"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "shpio: --type point: 1 feature left out (1 feature with lines)\n");
    const Result dump = RunTool({"dump", dir / "out"});
    // With one layer chosen, the point, the multipoint and the null geometry are kept in input
    // order, so the null shape is record 2 and keeps its attribute.
    EXPECT_NE(dump.out.find("record 2\n  shape: NullShape (0)\n  a = 3\n"), std::string::npos) << dump.out;

    // The shape type is that of all features: Z when any has a third
    // number, MultiPoint when any is one, whatever comes first.
    r = Import(dir, Collection({Feature(kPoint, "{}"), Feature("{\"type\":\"Point\",\"coordinates\":[3,4,5]}", "{}"),
                                Feature("{\"type\":\"MultiPoint\",\"coordinates\":[[6,7]]}", "{}")}),
               {"--overwrite"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Points without a third number get z 0, and the single points become multipoints of one
    // vertex, since all records of a shapefile share one type.
    EXPECT_EQ(RunTool({"dump", "--shapes", dir / "out"}).out,
              "record 0\n  shape: MultiPointZ (18), 1 vertex\n  box: 1 2 1 2\n  z: 0 .. 0\n  m: 0 .. 0\n    1 2 0 0\n"
              "record 1\n  shape: MultiPointZ (18), 1 vertex\n  box: 3 4 3 4\n  z: 5 .. 5\n  m: 0 .. 0\n    3 4 5 0\n"
              "record 2\n  shape: MultiPointZ (18), 1 vertex\n  box: 6 7 6 7\n  z: 0 .. 0\n  m: 0 .. 0\n    6 7 0 0\n");

    // The layer out exists by now and --overwrite is missing, yet the message is about the type:
    // the option's value is rejected before the output is looked at.
    r = Import(dir, json, {"--type", "ring"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: --type ring: expected point, line or polygon\n");
}

TEST(ToolImport, InputErrorsGiveLineAndColumnAndLeaveNothingBehind) {
    // Lines and columns count from 1, and a column points at the start of what is wrong. For the
    // bad literal in the last case that is 79 bytes before the properties and 5 more for {"a": so
    // column 85. A string that is not closed is reported just past the end of the text instead, at
    // column 41 after 40 bytes.
    const struct {
        std::string json;
        std::string message;
    } cases[] = {
        {"{\"type\":\"FeatureCollection\",\"features\":[\n" + Feature(kPoint, "{}") + ",\n" +
             Feature("{\"type\":\"Point\",\"coordinates\":[1,tru]}", "{}") + "]}",
         "line 3, column 63: expected a number in a position"},
        {Collection({Feature("{\"type\":\"Pointy\",\"coordinates\":[1,2]}", "{}")}),
         "line 2, column 30: unknown geometry type \"Pointy\""},
        {Collection({Feature("{\"type\":\"Point\",\"coordinates\":[1]}", "{}")}),
         "line 2, column 60: a position needs at least two numbers, this one has 1"},
        {Collection({Feature("{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[1,1],[0,0]]]}", "{}")}),
         "line 2, column 63: a ring needs at least four positions (three corners and the first again), this one "
         "has 3"},
        {Collection({Feature(kPoint, "[1]")}), "line 2, column 80: expected an object or null for \"properties\""},
        {"[1,2]", "line 1, column 1: expected a FeatureCollection, a Feature or a geometry object"},
        {"", "line 1, column 1: no JSON text (the input is empty)"},
        {"{\"type\":\"Feature\",\"properties\":{\"a\":\"b}}", "line 1, column 41: a string that is not closed"},
        {"{\"type\":\"Feature\",\"properties\":{\"a\":\"\xff\"}}", "line 1, column 38: bytes that are not UTF-8"},
        {Feature(kPoint, "{}") + "\n" + Feature(kPoint, "{\"a\":nul}"),
         "line 2, column 85: an invalid literal (expected null)"},
    };
    for (const auto &c : cases) {
        // A fresh folder for each case, so that the listing below shows what this import left and
        // nothing from the one before.
        TempDir dir;
        const Result r = Import(dir, c.json);
        EXPECT_EQ(r.code, 2) << c.json;
        EXPECT_EQ(r.err, "shpio: " + dir / "in.json" + ": " + c.message + "\n") << c.json;
        // The input alone remains, even in the cases where a valid feature comes before the faulty
        // one: no half-written layer files may stay.
        EXPECT_EQ(Listing(dir / ""), (std::set<std::string>{"in.json"})) << c.json;
    }
}

TEST(ToolImport, InputFormsAndSideFiles) {
    TempDir dir;
    // One Feature per line (with a blank line), a single Feature, a bare
    // geometry.
    const std::string lines = Feature(kPoint, "{\"n\":1}") + "\n\n" + Feature(kPoint, "{\"n\":2}") + "\r\n" +
                              Feature("null", "{\"n\":3}") + "\n" + Feature(kPoint, "null") + "\n";
    // The four features come with a blank line, a CRLF ending and null properties among them. The
    // last one still yields a record, with its field null.
    Result r = Import(dir, lines);
    ASSERT_EQ(r.code, 0) << r.err;
    // Record 2 has a null geometry and record 3 null properties; neither may be skipped, or the
    // numbers would shift.
    EXPECT_NE(RunTool({"dump", "--records", dir / "out"}).out.find("record 2\n  n = 3\nrecord 3\n  n = NULL\n"),
              std::string::npos);
    EXPECT_EQ(ReadText(dir / "out.cpg"), "UTF-8");
    EXPECT_EQ(ReadText(dir / "out.prj"),
              "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
              "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]");

    // An existing layer stays unless --overwrite; the input is never an
    // output.
    r = Import(dir, Feature(kPoint, "{}"));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: " + dir / "out.shp" + " exists (--overwrite replaces it)\n");
    // The .dbf of the target layer is given as the input. With --overwrite set, the refusal cannot
    // come from the check for existing files, so it shows the separate check on the input.
    r = RunTool({"import", dir / "out.dbf", dir / "out", "--overwrite"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;

    // Missing folders are not created; the error names the .shp that could not be opened.
    r = RunTool({"import", dir / "in.json", dir / "no/such/folder/out"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: cannot open " + dir / "no/such/folder/out.shp" + ": no such file\n");

    // Older GeoJSON that names another coordinate system gets its .prj;
    // one that names a system nobody knows gets none.
    r = Import(dir,
               "{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":{\"name\":"
               "\"urn:ogc:def:crs:EPSG::2056\"}},\"features\":[" +
                   Feature(kPoint, "{}") + "]}",
               {"--overwrite"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Without PROJ the test asks just for exit code 0, as the message and the .prj are not
    // compared then.
    if (SHPIO_TOOL_WITH_PROJ) {
        // The point (1, 2) lies far from Switzerland: the .prj is written,
        // as the input names it, and the mismatch said.
        EXPECT_EQ(r.err, "shpio: " + dir / "out.prj" + ": the layer's bounds (x 1 .. 1, y 2 .. 2) lie outside the "
                         "area where CH1903+ / LV95 is used (lon 5.96 .. 10.49, lat 45.82 .. 47.81); read in it they "
                         "fall at lon -19.92 .. -19.92, lat 32.12 .. 32.12\n");
        // Calling rfind with position 0 can match only at the very start, so this tests the prefix
        // and leaves the rest of the WKT open.
        EXPECT_EQ(ReadText(dir / "out.prj").rfind("PROJCS[\"CH1903+_LV95\",", 0), 0u) << ReadText(dir / "out.prj");
    }
    r = Import(dir,
               "{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":{\"name\":"
               "\"urn:ogc:def:crs:EPSG::99999\"}},\"features\":[" +
                   Feature(kPoint, "{}") + "]}",
               {"--overwrite"});
    // A coordinate system that cannot be identified is reported but does not count as a loss: the
    // code is 0 and the layer is written.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "shpio: " + dir / "in.json" +
                         " names the coordinate system \"urn:ogc:def:crs:EPSG::99999\", which shpio cannot identify; "
                         "no .prj written\n");
    // The first import of this test wrote an out.prj under the same name. Its absence now shows
    // that an old .prj is not left beside a layer it does not describe.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.prj"));
}

TEST(ToolImport, PyshpReadsTheSameValues) {
    // The command fails alike when Python is missing and when the module is, and either way the
    // test is skipped, not failed.
    if (std::system("/usr/bin/python3 -c 'import shapefile' 2>/dev/null") != 0)
        GTEST_SKIP() << "pyshp (python3-pyshp) is not installed";
    TempDir dir;
    const Result r = Import(dir, Collection({
                                     Feature("{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[4,0],[4,4],[0,0]]]}",
                                             "{\"name\":\"caf\xc3\xa9\",\"n\":-12,\"x\":0.1,\"ok\":true,"
                                             "\"day\":\"2024-02-29\"}"),
                                     Feature("null", "{\"name\":null,\"n\":7,\"x\":null,\"ok\":false,\"day\":null}"),
                                 }));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string script = dir / "read.py";
    WriteText(script, "import shapefile, sys\n"
                      "r = shapefile.Reader(sys.argv[1], encoding='utf-8')\n"
                      "for s, rec in zip(r.shapes(), r.records()):\n"
                      "    print(s.shapeType, s.points, s.parts, list(rec))\n");
    const std::string outFile = dir / "pyshp.txt";
    // The script's output goes to a file through the shell because std::system returns only a
    // status.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + dir / "out" + " > " + outFile).c_str()), 0);
    // The triangle's vertices appear in clockwise order, as the shapefile stores them. A null text
    // reads as an empty string to pyshp, while a null number or date reads as None.
    EXPECT_EQ(ReadText(outFile), "5 [(0.0, 0.0), (4.0, 4.0), (4.0, 0.0), (0.0, 0.0)] [0] ['café', -12, 0.1, True, "
                                 "datetime.date(2024, 2, 29)]\n"
                                 "0 [] [] ['', 7, None, False, None]\n");
}

// --where keeps the features whose properties meet it; the schema comes
// from those alone.  A property's kind is known value by value: a text
// that spells a date meets a date.
TEST(ToolImport, WhereKeepsTheFeaturesWhosePropertiesMeetIt) {
    TempDir dir;
    // LANES is a number in two features, a text in one and missing in another, and OPENED is there
    // in two. The conditions below thus meet values of the wrong kind and absent ones.
    const std::string in = Collection({
        Feature(kPoint, "{\"KIND\":\"road\",\"LANES\":2}"),
        Feature(kPoint, "{\"KIND\":\"path\",\"WIDTH\":1.5}"),
        Feature(kPoint, "{\"KIND\":\"road\",\"LANES\":4,\"OPENED\":\"2020-05-01\"}"),
        Feature(kPoint, "{\"KIND\":\"road\",\"LANES\":\"six\",\"OPENED\":\"2019-12-31\"}"),
    });
    // LANES > 2 is met by the 4 but not by "six", so the first condition keeps one road. The
    // second keeps the road opened on 2020-05-01 for its date and the last one for its text. The
    // misspelt LANE keeps nothing and adds a second message, since no feature has such a property.
    struct Case {
        const char *where;
        int nRecords;
        const char *message;
    } cases[] = {
        {"KIND = 'road' and LANES > 2", 1, "shpio: --where: 1 feature of 4 kept\n"},
        {"OPENED >= date '2020-01-01' or LANES = 'six'", 2, "shpio: --where: 2 features of 4 kept\n"},
        {"KIND <> 'road'", 1, "shpio: --where: 1 feature of 4 kept\n"},
        {"LANE = 2", 0, "shpio: --where: 0 features of 4 kept\nshpio: --where: no feature has the property \"LANE\"\n"},
    };
    for (const Case &c : cases) {
        const Result r = Import(dir, in, {"--overwrite", "--where", c.where});
        EXPECT_EQ(r.code, 0) << c.where << "\n" << r.err;
        EXPECT_EQ(r.err, c.message) << c.where;
        DBFHandle h = DBFOpen((dir / "out").c_str(), "rb");
        ASSERT_NE(h, nullptr);
        // Even the condition that keeps nothing leaves a table that opens, with 0 records and exit
        // code 0.
        EXPECT_EQ(DBFGetRecordCount(h), c.nRecords) << c.where;
        DBFClose(h);
    }
    // The fields of the kept features only: no WIDTH from the path.
    ASSERT_EQ(Import(dir, in, {"--overwrite", "--where", "LANES = 4"}).code, 0);
    // Only the third feature is left, so LANES is a number of width 1; had the schema seen all
    // four features, "six" would have made it text.
    const std::vector<FieldSeen> fields = FieldsOf(dir / "out");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].name, "KIND");
    EXPECT_EQ(fields[1], (FieldSeen{"LANES", 'N', 1, 0}));
    EXPECT_EQ(fields[2], (FieldSeen{"OPENED", 'D', 8, 0}));
}

// Input that once stopped the import with a puzzling reason, or lost a
// value or a geometry without a word.
TEST(ToolImport, InputThatOnceGaveWrongOrPuzzlingResults) {
    TempDir dir;
    const std::string out = dir / "out";
    struct Case {
        const char *pszWhat;
        std::string input;
        // The exit code expected: 0 when all was stored, 1 when the layer was written with
        // something lost, 2 when the input was refused.
        int nCode;
        std::string err; // part of standard error
    };
    const std::string pointFeature = Feature(kPoint, "{\"a\":1}");
    // The binary inputs give their length explicitly because they contain zero bytes, at which a
    // string built from a plain literal would end. The numbers too large or too small for a double
    // must become null with a message, not infinity or 0.
    const Case aCases[] = {
        {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + pointFeature, 0, ""},
        {"a number too large", Feature(kPoint, "{\"a\":1e400,\"b\":2}"), 1,
         "shpio: feature 0, property \"a\" (field a): a number too large for a double (1e400); written as null\n"},
        {"a number too small", Feature(kPoint, "{\"a\":-1e-400,\"b\":2}"), 1,
         "shpio: feature 0, property \"a\" (field a): a number too small for a double, which would read it as 0 "
         "(-1e-400); written as null\n"},
        {"a coordinate too large", Feature("{\"type\":\"Point\",\"coordinates\":[1e999,2]}", "{}"), 1,
         "shpio: feature 0: a coordinate too large for a double (1e999) cannot be stored in a shapefile; written "
         "as a null shape\n"},
        {"a zip file", std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "roads.shp", 2,
         "in.json: a zip file, not GeoJSON"},
        {"a shapefile", std::string("\x00\x00\x27\x0a\x00\x00", 6), 2, "in.json: a shapefile, not GeoJSON"},
        {"UTF-16", std::string("\xFF\xFE{\x00", 4), 2, "in.json: UTF-16 text"},
        {"a collection of two kinds beside features of two kinds",
         Collection({pointFeature, Feature("{\"type\":\"LineString\",\"coordinates\":[[1,2],[3,4]]}", "{\"a\":2}"),
                     Feature("{\"type\":\"GeometryCollection\",\"geometries\":[" + kPoint +
                                 ",{\"type\":\"LineString\",\"coordinates\":[[1,2],[3,4]]}]}",
                             "{\"a\":3}")}),
         1,
         "shpio: feature 2: a GeometryCollection of more than one kind of geometry cannot be stored in a "
         "shapefile; left out with the null geometries\n"},
    };
    for (const Case &c : aCases) {
        // All cases share one folder, hence --overwrite: a layer from an earlier case must not
        // cause the refusal.
        const Result r = Import(dir, c.input, {"--overwrite"});
        EXPECT_EQ(r.code, c.nCode) << c.pszWhat << "\n" << r.err;
        // An empty err means that standard error has to be empty. Searching for an empty string
        // would succeed on any output and prove nothing.
        if (c.err.empty())
            EXPECT_EQ(r.err, "") << c.pszWhat;
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.pszWhat << "\n" << r.err;
    }
    // The value beside one too large is kept.
    Import(dir, Feature(kPoint, "{\"a\":1e400,\"b\":2}"), {"--overwrite"});
    const Result dump = RunTool({"dump", out});
    EXPECT_NE(dump.out.find("  a = NULL\n  b = 2\n"), std::string::npos) << dump.out;
}

// Memory is bounded by the largest feature, not by the input: a collection
// or a stream of lines of 1000 features costs what one of 20 does.
TEST(ToolImport, MemoryStaysBoundedByTheLargestFeature) {
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test, so the measurement below does not run in such a build.
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // Clang answers through __has_feature. The test is nested because a preprocessor that lacks it
    // could not parse the call, even behind a defined() on the same line.
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
#endif
    TempDir dir;
    std::string ring = "[";
    // The first vertex is 0,0, so the 0,0 added after the loop closes the ring at 2001 positions.
    // At about 20 bytes each, a feature is some 40 KB of text.
    for (int i = 0; i < 2000; i++)
        ring += "[" + std::to_string(i * 0.001) + "," + std::to_string((i % 7) * 0.001) + "],";
    ring += "[0,0]]";
    const std::string feature =
        Feature("{\"type\":\"Polygon\",\"coordinates\":[" + ring + "]}", "{\"id\":1,\"name\":\"a field\"}");
    auto peak = [&](int n, bool bLines) {
        // Written a feature at a time: the child's peak counts the memory
        // of the process that starts it.
        FILE *fp = std::fopen((dir / "in.json").c_str(), "wb");
        // EXPECT and not ASSERT, since a failing ASSERT returns without a value and would not
        // compile in a lambda that returns one.
        EXPECT_NE(fp, nullptr);
        std::fputs(bLines ? "" : "{\"type\":\"FeatureCollection\",\"features\":[\n", fp);
        for (int k = 0; k < n; k++) {
            std::fputs(feature.c_str(), fp);
            // In a collection every feature but the last is followed by a comma; in the form with
            // lines a newline alone separates them.
            std::fputs(bLines ? "\n" : k + 1 < n ? ",\n" : "\n", fp);
        }
        std::fputs(bLines ? "" : "]}\n", fp);
        std::fclose(fp);
        const Result r = RunTool({"import", dir / "in.json", dir / "out", "--overwrite"});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.nMaxRssKiB;
    };
    for (const bool bLines : {false, true}) {
        // The small run is the baseline: it contains the cost of the program itself and of
        // handling one such feature, so the comparison does not depend on the machine's absolute
        // figures.
        const long small = peak(20, bLines);
        const long large = peak(1000, bLines); // about 38 MB of GeoJSON
        // The allowance is 8 MiB for noise between runs. Keeping the text of the large input in
        // memory would add far more than that and fail the test.
        EXPECT_LT(large, small + 8 * 1024) << (bLines ? "lines" : "collection") << ": peak KiB " << small << " vs "
                                           << large;
    }
}

TEST(ToolImport, ProgressOnATerminalOnly) {
    TempDir dir;
    WriteText(dir / "in.json", Collection({Feature(kPoint, "{}")}));
    const Result quiet = RunTool({"import", dir / "in.json", dir / "out"});
    EXPECT_EQ(quiet.err, "");
    // The last argument runs the tool on a pseudo-terminal. The quiet run has already written the
    // layer, so this one needs --overwrite.
    const Result tty = RunTool({"import", dir / "in.json", dir / "out", "--overwrite"}, true);
    // A machine that offers no pseudo-terminal skips the second half; the check of the quiet run
    // has been made by then.
    if (tty.code == kNoTerminal)
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    EXPECT_EQ(tty.code, 0) << tty.err;
    // The input is far smaller than a megabyte and the total still reads 1, so a small file does
    // not show as 0 of 0.
    EXPECT_NE(tty.err.find("import: 0 of 1 MB"), std::string::npos) << tty.err;
}
