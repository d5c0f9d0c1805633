// Where the reading commands find a layer and what csv writes: a table
// alone, a .shp without its .shx, zipped layers (and hostile zips), and
// the CSV form of the table with and without WKT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "tool_test_util.h"
#include "zip_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

// Each file becomes one zip member named prefix plus extension, so prefix "data/Parcels" gives
// data/Parcels.shp. The order .shp, .shx, .dbf is fixed: MessagesNameTheZipMembers damages
// members[1] as the index and members[2] as the table.
std::vector<std::pair<std::string, Bytes>> LayerMembers(const std::string &layer, const std::string &prefix) {
    std::vector<std::pair<std::string, Bytes>> m;
    for (const char *ext : {".shp", ".shx", ".dbf"})
        m.emplace_back(prefix + ext, testutil::ReadFile(layer + ext));
    return m;
}

// Bare file names of one folder, without descending into subfolders. A set makes the result
// independent of the order in which the file system lists entries, and comparing it with an empty
// set prints the leftovers when a test fails. The folder must exist, or the iterator throws.
std::set<std::string> Listing(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// The csv output for the parcels layer, shared by the tests that read it plain, without shapes and
// from a zip. The row of four commas is record 1, whose five fields are all null. A quote inside a
// field is doubled, and rows end in CR LF.
const char kParcelsCsv[] = "NAME,COUNT,AREA,OWNED,SINCE\r\n"
                           "\"Field \"\"North\"\"\",12,84.500,true,1999-01-31\r\n"
                           ",,,,\r\n"
                           "Triangle,-3,40.000,false,2024-02-29\r\n";

} // namespace

TEST(ToolCsv, TableAsRfc4180WithAndWithoutWkt) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    Result r = RunTool({"csv", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kParcelsCsv);
    // With -o the CSV goes to the file alone, so standard output has to stay empty.
    r = RunTool({"csv", layer, "--wkt", "-o", dir / "parcels.csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // A polygon's WKT contains commas and is therefore quoted. Rings come out clockwise with the
    // hole counter-clockwise, the reverse of what geojson writes for the same square. The null
    // shape adds one more empty field, so its row has five commas instead of four.
    EXPECT_EQ(ReadText(dir / "parcels.csv"),
              "WKT,NAME,COUNT,AREA,OWNED,SINCE\r\n"
              "\"POLYGON ((0 0, 0 10, 10 10, 10 0, 0 0), (3 3, 7 3, 7 7, 3 7, 3 3))\",\"Field \"\"North\"\"\",12,"
              "84.500,true,1999-01-31\r\n"
              ",,,,,\r\n"
              "\"POLYGON ((20 0, 25 8, 30 0, 20 0))\",Triangle,-3,40.000,false,2024-02-29\r\n");

    // Text with line breaks and a Latin-1 byte; WKT of the other families.
    const std::string other = dir / "other";
    // Parts start at vertices 0 and 2, so the four vertices split two and two: the first line has
    // z 1 and 2, the second z 3 and 4.
    WriteShapes(other, SHPT_ARCZ, {Shape{SHPT_ARCZ, {0, 2}, {}, {0, 1, 5, 6}, {0, 1, 5, 6}, {1, 2, 3, 4}, {}}});
    // The text holds a comma and a CR LF, so its field is quoted with the line break kept as it
    // is. The byte E9 is é in Latin-1 and comes out as the UTF-8 pair C3 A9.
    WriteTable(other, {{"NOTE", DBFT_STRING, 12, 0}}, {{"a\r\nb,\xe9"}});
    r = RunTool({"csv", "--wkt", other});
    EXPECT_EQ(r.out, "WKT,NOTE\r\n\"MULTILINESTRING Z ((0 0 1, 1 1 2), (5 5 3, 6 6 4))\",\"a\r\nb,\xc3\xa9\"\r\n");
    const std::string points = dir / "points";
    // No table is written here, so WKT is the only column. A point has no comma and stays
    // unquoted, its measure 7 follows x and y, and the null shape leaves an empty row.
    WriteShapes(points, SHPT_POINTM, {Shape{SHPT_POINTM, {}, {}, {1.5}, {-2}, {}, {7}}, Shape{SHPT_NULL}});
    r = RunTool({"csv", "--wkt", points});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "WKT\r\nPOINT M (1.5 -2 7)\r\n\r\n");

    // The output is never one of the inputs.
    r = RunTool({"csv", layer, "-o", layer + ".dbf"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: will not write " + layer + ".dbf: it is " + layer +
                         ".dbf, which this command reads; choose another output file\n");
    // Reading the table once more shows that the refusal came before the output file was opened
    // for writing, which would have emptied it.
    EXPECT_EQ(RunTool({"csv", layer}).out, kParcelsCsv);
}

// Only a table is written, and it is named with its .dbf extension. The tab case guards the other
// side of the rule: a control character that separates nothing in CSV does not cause quoting.
TEST(ToolCsv, FieldsHoldingASeparatorAreQuoted) {
    // Each stored text and its CSV field: any of comma, quote, CR or LF,
    // alone or together, makes a quoted field; a lone CR ends a row for
    // many CSV readers, so it is quoted like a line feed.
    const std::pair<const char *, const char *> cases[] = {
        {"plain", "plain"},          {"a\rb", "\"a\rb\""},         {"a\nb", "\"a\nb\""},
        {"a\r\nb", "\"a\r\nb\""},    {"a,b", "\"a,b\""},           {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\r", "\"\r\""},            {"tab\there", "tab\there"},
    };
    TempDir dir;
    const std::string layer = dir / "texts";
    // Rows and expected text are built from the same case list, so a new case needs only one
    // entry. The second column holds 1 in each row, which shows that the field before it was
    // closed properly: a stored a,b must give "a,b",1.
    std::vector<std::vector<std::string>> rows;
    std::string expected = "NOTE,N\r\n";
    for (const auto &[stored, field] : cases) {
        rows.push_back({stored, "1"});
        expected += std::string(field) + ",1\r\n";
    }
    WriteTable(layer, {{"NOTE", DBFT_STRING, 12, 0}, {"N", DBFT_INTEGER, 2, 0}}, rows);
    const Result r = RunTool({"csv", layer + ".dbf"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// info, dump and plain csv need only the .dbf; csv --wkt needs shapes and must fail, naming the
// .shp it could not open.
TEST(ToolSources, TableAloneForInfoDumpAndCsv) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    std::filesystem::remove(layer + ".shp");
    std::filesystem::remove(layer + ".shx");
    Result r = RunTool({"info", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    // The comparison ends at the first field line, so only the summary above the field list is
    // checked.
    EXPECT_EQ(r.out.substr(0, r.out.find("  field")), "layer:      " + layer +
                                                           "\nshape type: none (a table without shapes)\n"
                                                           "table:      " + layer + ".dbf, 3 records, 5 fields\n");
    r = RunTool({"dump", layer + ".dbf"});
    EXPECT_EQ(r.code, 0) << r.err;
    // After the line that names the encoding.
    const std::string records = r.out.substr(r.out.find('\n') + 1);
    // 49 is the length of the expected text: 9 characters for the record line, 27 for NAME and 13
    // for COUNT. Change the number along with the text.
    EXPECT_EQ(records.substr(0, 49), "record 0\n  NAME = \"Field \\\"North\\\"\"\n  COUNT = 12\n");
    r = RunTool({"csv", layer});
    EXPECT_EQ(r.out, kParcelsCsv);
    r = RunTool({"csv", "--wkt", layer});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: cannot open " + layer + ".shp: no such file\n");
}

TEST(ToolSources, LayerWithoutIndexIsReadByAScan) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    // Both reference outputs are taken while the .shx still exists; the scan has to reproduce them
    // exactly, with the note on standard error as the only difference.
    const std::string withIndex = RunTool({"geojson", layer}).out;
    const std::string csvWithIndex = RunTool({"csv", "--wkt", layer}).out;
    std::filesystem::remove(layer + ".shx");
    const std::string note = "shpio: " + layer + ".shx not found; 3 records read by a sequential scan of " + layer +
                             ".shp (shpio recover " + layer + ".shp writes the index)\n";
    Result r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, withIndex);
    EXPECT_EQ(r.err, note);
    r = RunTool({"csv", "--wkt", layer});
    EXPECT_EQ(r.out, csvWithIndex);
    EXPECT_EQ(r.err, note);
    // A .shp cut inside its last record: the records before it are read.
    Bytes shp = testutil::ReadFile(layer + ".shp");
    // One vertex of the triangle takes 16 bytes, so dropping 10 cuts into the last vertex of
    // record 2. Records 0 and 1 stay whole, hence the 2 records in the note, and the command still
    // succeeds.
    shp.resize(shp.size() - 10);
    testutil::WriteFile(layer + ".shp", shp);
    r = RunTool({"dump", "--shapes", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("record 1\n  shape: NullShape (0)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("record 2"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("2 records read by a sequential scan"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hold no record that fits the file; the scan stops there"), std::string::npos) << r.err;
}

TEST(ToolSources, ZippedLayers) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    const std::string plain = RunTool({"geojson", layer}).out;
    // The tool's private folders go to a folder of this test.
    std::filesystem::create_directory(dir / "tmp");
    // The tool inherits this variable from the test process. It has to be unset at the end, or
    // later tests in the same process would point at a folder that is already deleted.
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);

    WriteZip(dir / "one.zip", LayerMembers(layer, "data/Parcels"));
    Result r = RunTool({"geojson", dir / "one.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, plain);
    // The member is stored as data/Parcels.shp but asked for as data/parcels.shp: a layer inside a
    // zip is found whatever the case of its name.
    EXPECT_EQ(RunTool({"csv", dir / "one.zip/data/parcels.shp"}).out, kParcelsCsv);
    // The extension in capitals, as some systems write it.
    WriteZip(dir / "LAYER.ZIP", LayerMembers(layer, "PARCELS"));
    r = RunTool({"geojson", dir / "LAYER.ZIP"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, plain);
    EXPECT_EQ(RunTool({"csv", dir / "LAYER.ZIP/PARCELS.SHP"}).out, kParcelsCsv);

    // Three layers in one archive: two complete ones and a lone table whose member name climbs out
    // of the folder. The message lists them sorted by name, so the table added last comes first
    // and serves as the example.
    auto two = LayerMembers(layer, "a/roads");
    for (auto &m : LayerMembers(layer, "b/rivers"))
        two.push_back(m);
    two.emplace_back("../../outside.dbf", testutil::ReadFile(layer + ".dbf"));
    WriteZip(dir / "two.zip", two);
    r = RunTool({"dump", dir / "two.zip"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: " + dir / "two.zip" + " holds 3 layers (../../outside, a/roads, b/rivers); name one, as "
                     "in " + dir / "two.zip" + "/../../outside\n");
    r = RunTool({"dump", "--records", dir / "two.zip/b/rivers"});
    EXPECT_EQ(r.code, 0) << r.err;
    // A member's path never reaches the file system.
    r = RunTool({"csv", dir / "two.zip/../../outside"});
    EXPECT_EQ(r.out, kParcelsCsv);
    EXPECT_FALSE(std::filesystem::exists(dir / "../outside.dbf"));
    EXPECT_FALSE(std::filesystem::exists("/outside.dbf"));
    r = RunTool({"info", dir / "two.zip/c/lakes"});
    EXPECT_EQ(r.err, "shpio: " + dir / "two.zip" + " holds no layer named c/lakes\n");

    WriteZip(dir / "none.zip", {{"readme.txt", Bytes{'h', 'i'}}});
    r = RunTool({"geojson", dir / "none.zip"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: " + dir / "none.zip" + " holds no layer (no .shp or .dbf member)\n");

    // Sixty-four letters P contain no zip structure at all. Only the start of the message is
    // checked, not the reason that follows it.
    testutil::WriteFile(dir / "broken.zip", Bytes(64, 'P'));
    r = RunTool({"info", dir / "broken.zip"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("cannot open " + dir / "broken.zip" + ": "), std::string::npos) << r.err;

    // A member that claims 4 GiB from a few compressed bytes is refused
    // before anything is unpacked.
    WriteZip(dir / "bomb.zip", {{"bomb.dbf", Bytes(1000, ' ')}});
    Bytes z = testutil::ReadFile(dir / "bomb.zip");
    // PK 1 2 opens a central directory entry, whose fixed part is 46 bytes with the uncompressed
    // size at offset 24; the loop bound keeps that write inside the buffer. 0xFFFFFF00 is
    // 4294967040, the number expected in the message. It stays below 0xFFFFFFFF, which in a zip
    // means that the real size is held in a zip64 field.
    for (size_t i = 0; i + 46 < z.size(); i++)
        if (z[i] == 'P' && z[i + 1] == 'K' && z[i + 2] == 1 && z[i + 3] == 2)
            testutil::PutLE32(z, i + 24, 0xFFFFFF00u); // central directory: uncompressed size
    testutil::WriteFile(dir / "bomb.zip", z);
    r = RunTool({"info", dir / "bomb.zip"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("claims 4294967040 bytes"), std::string::npos) << r.err;

    // A command that writes beside its input refuses a zip, even one that the reading commands
    // accept.
    r = RunTool({"rebuild-index", dir / "one.zip"});
    EXPECT_EQ(r.code, 2);
    // A single check after all the runs covers the successful ones and the refused ones alike.
    EXPECT_EQ(Listing(dir / "tmp"), std::set<std::string>{}); // every private folder is gone
    unsetenv("TMPDIR");
}

TEST(ToolGeoJsonSelection, FieldsBoxRangeAndLines) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    // GeoJSON winds outer rings counter-clockwise and holes clockwise, so these rings run opposite
    // to the stored ones that csv --wkt prints.
    const std::string square = "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[10,0],[10,10],[0,10],[0,0]],"
                               "[[3,3],[3,7],[7,7],[7,3],[3,3]]]}";
    const std::string triangle = "{\"type\":\"Polygon\",\"coordinates\":[[[20,0],[30,0],[25,8],[20,0]]]}";
    // One feature as the tool prints it. The same text serves both forms: joined by a comma and
    // line feed inside a collection, or one per line with -n.
    const auto feature = [](const std::string &g, const std::string &p) {
        return "{\"type\":\"Feature\",\"geometry\":" + g + ",\"properties\":" + p + "}";
    };
    // Field names match without regard to case, and the properties keep the order of the table,
    // not that of the option: since,NAME still gives NAME first.
    Result r = RunTool({"geojson", layer, "--fields", "since,NAME"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"type\":\"FeatureCollection\",\"features\":[\n" +
                         feature(square, "{\"NAME\":\"Field \\\"North\\\"\",\"SINCE\":\"1999-01-31\"}") + ",\n" +
                         feature("null", "{\"NAME\":null,\"SINCE\":null}") + ",\n" +
                         feature(triangle, "{\"NAME\":\"Triangle\",\"SINCE\":\"2024-02-29\"}") + "\n]}\n");

    // Boxes that touch count; a null shape meets no box.
    r = RunTool({"geojson", layer, "--bbox", "10,10,20,20", "-n", "--fields", "COUNT"});
    // The square ends at (10, 10), exactly where the box begins, so it is included. The triangle
    // touches x = 20 but reaches only y = 8, below the box.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, feature(square, "{\"COUNT\":12}") + "\n");
    // This box lies in the gap between the square, which ends at x = 10, and the triangle, which
    // starts at x = 20. With no match the output is still a complete, empty collection.
    r = RunTool({"geojson", layer, "--bbox", "10.5,-1,19.5,9", "--fields", "COUNT"});
    EXPECT_EQ(r.out, "{\"type\":\"FeatureCollection\",\"features\":[\n]}\n");

    // An open end runs to the last record, so 1: selects records 1 and 2. Without --bbox the null
    // shape is kept, with a null geometry.
    r = RunTool({"geojson", layer, "--range", "1:", "-n", "--fields", "COUNT"});
    EXPECT_EQ(r.out, feature("null", "{\"COUNT\":null}") + "\n" + feature(triangle, "{\"COUNT\":-3}") + "\n");

    // Newline-delimited output imports back as the same layer.
    r = RunTool({"geojson", layer, "-n", "-o", dir / "lines.json"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = RunTool({"import", dir / "lines.json", dir / "again"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The first 120 characters hold the header (33 with its line end), the first polygon in quotes
    // (68), and the first NAME (17) with the commas around it.
    EXPECT_EQ(RunTool({"csv", "--wkt", dir / "again"}).out.substr(0, 120),
              RunTool({"csv", "--wkt", layer}).out.substr(0, 120));

    // Each case must end with code 2, its exact message and nothing on standard output, so the
    // options are checked before the collection's opening line is printed.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{"--fields", "NAME,AGE"}, "shpio: --fields: the table has no field \"AGE\" (its fields: NAME, COUNT, "
                                   "AREA, OWNED, SINCE)\n"},
        {{"--bbox", "0,0,1"}, "shpio: --bbox 0,0,1: expected xmin,ymin,xmax,ymax\n"},
        {{"--bbox", "5,0,1,1"}, "shpio: --bbox 5,0,1,1: expected xmin,ymin,xmax,ymax with xmin <= xmax and ymin <= "
                                "ymax\n"},
        {{"--range", "7:9"}, "shpio: --range 7:9: the layer has 3 records (0 to 2)\n"},
    };
    for (const auto &b : bad) {
        std::vector<std::string> args = {"geojson", layer};
        args.insert(args.end(), b.args.begin(), b.args.end());
        r = RunTool(args);
        EXPECT_EQ(r.code, 2) << b.err;
        EXPECT_EQ(r.err, b.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ToolSources, PrivateFolderGoesWhenAPipeCloses) {
    // "shpio geojson layer.zip | head": the tool dies of SIGPIPE (or meets
    // EPIPE when the signal is ignored) and its unpacked files go too.
    TempDir dir;
    const std::string layer = dir / "many";
    std::vector<Shape> points;
    std::vector<std::vector<std::string>> rows;
    // 5000 features come to several hundred kilobytes, more than a pipe usually buffers, so the
    // tool is still writing when head leaves after 100 bytes. A small layer could finish first and
    // test nothing.
    for (int i = 0; i < 5000; i++) {
        points.push_back(Shape{SHPT_POINT, {}, {}, {i * 0.5}, {i * 0.25}});
        rows.push_back({std::to_string(i)});
    }
    WriteShapes(layer, SHPT_POINT, points);
    WriteTable(layer, {{"ID", DBFT_INTEGER, 6, 0}}, rows);
    WriteZip(dir / "many.zip", LayerMembers(layer, "many"));
    std::filesystem::create_directory(dir / "tmp");
    // TMPDIR is set for this one command only, so nothing has to be unset afterwards.
    const std::string cmd = "TMPDIR=" + dir / "tmp" + " " + SHPIO_TOOL_PATH + " geojson -n " + dir / "many.zip" +
                            " 2>/dev/null | head -c 100 > /dev/null";
    // The shell returns the status of head, the last command in the pipe, not that of the tool.
    // The empty folder below is what judges the tool.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Listing(dir / "tmp"), std::set<std::string>{});
}

// Messages about a zipped layer once named the files it was unpacked to,
// deleted when the command ended.
TEST(ToolSources, MessagesNameTheZipMembers) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    std::filesystem::create_directory(dir / "tmp");
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // Three members are damaged so that each one draws a message: a .prj holding a single blank,
    // an index shorter than its 100-byte header, and a table with an impossible record length.
    auto members = LayerMembers(layer, "data/Parcels");
    members.emplace_back("data/Parcels.prj", Bytes{' '});
    members[1].second.resize(50); // the .shx cut short
    // Bytes 10 and 11 of a .dbf header hold the record length, low byte first, so both have to be
    // cleared.
    members[2].second[10] = members[2].second[11] = 0; // record length 0
    const std::string zip = dir / "one.zip";
    WriteZip(zip, members);
    for (const char *cmd : {"geojson", "check", "info"}) {
        const Result r = RunTool({cmd, zip});
        const std::string all = r.out + r.err;
        // Both streams are searched, as check reports on standard output while errors go to
        // standard error. No path under the private folder may appear in either; the member must
        // be named as the zip's path plus its own.
        EXPECT_EQ(all.find(dir / "tmp"), std::string::npos) << cmd << "\n" << all;
        EXPECT_NE(all.find(zip + "/data/Parcels.shx"), std::string::npos) << cmd << "\n" << all;
        EXPECT_NE(all.find(zip + "/data/Parcels.dbf: "), std::string::npos) << cmd << "\n" << all;
        // geojson stops at the table before it reads the .prj.
        EXPECT_EQ(all.find(zip + "/data/Parcels.prj") != std::string::npos, std::string(cmd) != "geojson")
            << cmd << "\n" << all;
    }
    unsetenv("TMPDIR");
}
