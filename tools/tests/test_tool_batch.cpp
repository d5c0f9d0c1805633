// info, check and geojson over several layers: folders, patterns and zips
// of several layers; geojson writes a file each into a folder, or one
// collection with --merge when the layers' properties agree.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tool_test_util.h"
#include "zip_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

// The features of a FeatureCollection, without its head and tail.
std::string FeaturesOf(const std::string &collection) {
    const std::string head = "{\"type\":\"FeatureCollection\",\"features\":[\n";
    if (collection.rfind(head, 0) != 0 || collection.size() < head.size() + 4)
        return "";
    return collection.substr(head.size(), collection.size() - head.size() - 4); // "\n]}\n"
}

// A folder with two layers of the same fields, one of them with a record
// box that does not hold its vertices, and a file that is no layer.
void WriteFolder(const std::string &folder) {
    std::filesystem::create_directories(folder);
    WriteParcels(folder + "/a");
    WriteParcels(folder + "/b");
    testutil::WriteFile(folder + "/readme.txt", Bytes{'h', 'i'});
    // Record 0's box in b.shp says x 0 .. 1 (bytes 8 + 4 + 100 on).
    std::vector<unsigned char> shp = testutil::ReadFile(folder + "/b.shp");
    const double xmax = 1;
    std::memcpy(shp.data() + 100 + 8 + 4 + 16, &xmax, 8);
    testutil::WriteFile(folder + "/b.shp", shp);
}

} // namespace

TEST(ToolBatch, InfoAndCheckOverFoldersPatternsAndZips) {
    TempDir dir;
    const std::string folder = dir / "data";
    WriteFolder(folder);
    std::filesystem::create_directory(dir / "tmp");
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    WriteZip(dir / "two.zip", {{"x/a.shp", testutil::ReadFile(folder + "/a.shp")},
                               {"x/a.shx", testutil::ReadFile(folder + "/a.shx")},
                               {"x/a.dbf", testutil::ReadFile(folder + "/a.dbf")},
                               {"y/b.dbf", testutil::ReadFile(folder + "/b.dbf")}});
    const std::string infoA = RunTool({"info", folder + "/a"}).out;
    const std::string infoB = RunTool({"info", folder + "/b"}).out;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info", folder}, {"info", folder + "/*.shp"}, {"info", folder + "/a", folder + "/b.dbf"},
          {"info", folder + "/*"}}) {
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 0) << args[1] << "\n" << r.err;
        EXPECT_EQ(r.out, infoA + "\n" + infoB) << args[1];
    }
    Result r = RunTool({"info", dir / "two.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("layer:      " + dir / "two.zip/x/a\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("shape type: none (a table without shapes)"), std::string::npos) << r.out;

    r = RunTool({"check", folder});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(folder + "/a: no problems found\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("record 0: its box"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "2 layers checked: 1 with problems\n");

    // A layer that cannot be read is said, and the others go on.
    r = RunTool({"check", folder + "/a", dir / "none"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find(folder + "/a: no problems found\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cannot open " + dir / "none.shp"), std::string::npos) << r.err;
    for (const char *arg : {"/nomatch*.shp", "/readme*"}) {
        r = RunTool({"info", folder + arg});
        EXPECT_EQ(r.code, 2);
    }
    EXPECT_EQ(RunTool({"info", folder + "/readme*"}).err, "shpio: " + folder + "/readme*: no layer among the files it matches\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    unsetenv("TMPDIR");
}

TEST(ToolBatch, GeoJsonWritesAFileEachOrMergesThem) {
    TempDir dir;
    const std::string folder = dir / "data";
    WriteFolder(folder);
    const std::string a = RunTool({"geojson", folder + "/a"}).out;
    const std::string b = RunTool({"geojson", folder + "/b"}).out;

    Result r = RunTool({"geojson", folder, "-o", dir / "out"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadText(dir / "out/a.geojson"), a);
    EXPECT_EQ(ReadText(dir / "out/b.geojson"), b);
    r = RunTool({"geojson", folder, "-n", "-o", dir / "lines"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "lines/a.geojsonl"));

    r = RunTool({"geojson", folder, "--merge"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(FeaturesOf(r.out), FeaturesOf(a) + ",\n" + FeaturesOf(b));
    r = RunTool({"geojson", folder + "/b", folder + "/a", "--merge", "-n"});
    EXPECT_EQ(r.out, RunTool({"geojson", folder + "/b", "-n"}).out + RunTool({"geojson", folder + "/a", "-n"}).out);

    // Layers whose properties differ are not merged, unless --fields
    // chooses properties they share.
    WriteShapes(dir / "c", SHPT_POLYGON, {Shape{SHPT_NULL}});
    WriteTable(dir / "c", {{"NAME", DBFT_STRING, 10, 0}, {"KIND", DBFT_STRING, 4, 0}}, {{"x", "y"}});
    r = RunTool({"geojson", folder + "/a", dir / "c", "--merge", "-o", dir / "m.json"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("shpio: --merge: the properties of " + dir / "c" + " (NAME (text), KIND (text)) are not "
                          "those of " + folder + "/a (NAME (text), COUNT (number), ",
                          0),
              0u)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "m.json"));
    r = RunTool({"geojson", folder + "/a", dir / "c", "--merge", "--fields", "NAME", "-o", dir / "m.json"});
    EXPECT_EQ(r.code, 0) << r.err;

    // Several layers need a folder or --merge; two of one name would
    // write one file.
    r = RunTool({"geojson", folder});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: 2 layers: -o FOLDER writes a file for each, --merge one collection for all\n");
    std::filesystem::create_directories(dir / "other");
    WriteParcels(dir / "other/a");
    r = RunTool({"geojson", folder + "/a", dir / "other/a", "-o", dir / "two"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("two layers would be written to " + dir / "two/a.geojson"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "two/a.geojson"));
}
