// The command line itself, opening errors, info and dump.
#include <gtest/gtest.h>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

// Runs the tool on argument lists and compares its exit code, standard output and standard error
// with fixed text. The tests that need a layer write one into their own temporary folder, some
// then overwrite bytes of its files, and RunTool is called after that, so no test depends on
// another. Code 0 stands for success, 1 for a layer that was read but has problems, and 2 for a
// command that was refused or a layer that could not be opened. Plain info and dump output is
// compared whole, which pins its order and spacing, while help texts and longer messages are
// searched for a fragment.
TEST(ToolCommandLine, ExitCodesAndHelp) {
    // The strings out and err are fragments to be found in the two streams, not the complete text,
    // so help may be reworded around them.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{}, 2, "", "A subcommand is required"},
        {{"--help"}, 0, "Exit codes: 0 ok, 1 problems found, 2 usage or I/O error", ""},
        {{"--version"}, 0, std::string("shpio ") + SHPIO_TOOL_VERSION, ""},
        {{"frobnicate", "x"}, 2, "", "shpio: unknown command 'frobnicate' (the commands: info, dump,"},
        {{"info"}, 2, "", "LAYER is required"},
        {{"info", "--bogus", "x"}, 2, "", "--bogus"},
        {{"info", "a", "b"}, 2, "", "b"},
        {{"dump", "--help"}, 0, "--range", ""},
        {{"check", "--help"}, 0, "LAYER", ""},
        {{"geojson", "--help"}, 0, "--output", ""},
        {{"recover", "--help"}, 0, ".bak", ""},
        {{"info", "--help"}, 0, "LAYER", ""},
    };
    for (const Case &c : cases) {
        const Result r = RunTool(c.args);
        std::string line;
        // The joined arguments serve only as the label of a failure, since the loop would
        // otherwise not tell which case broke.
        for (const auto &a : c.args)
            line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
    }
}

TEST(ToolOpen, MessagesNameTheFileAndTheReason) {
    TempDir dir;
    const std::string roads = dir / "roads";
    // The commands must give the same message for a missing layer. This loop has to run before
    // WriteParcels, which creates the file whose absence it tests.
    for (const char *cmd : {"info", "dump", "check", "geojson", "recover"}) {
        const Result r = RunTool({cmd, roads + ".shp"});
        EXPECT_EQ(r.code, 2) << cmd;
        EXPECT_EQ(r.err, "shpio: cannot open " + roads + ".shp: no such file\n") << cmd;
        EXPECT_EQ(r.out, "") << cmd;
    }

    WriteParcels(roads);
    std::filesystem::remove(roads + ".shx");
    // Without its index the layer is read by a scan of the .shp.
    Result r = RunTool({"info", roads});
    // A missing index is no failure: the code stays 0 and the notice goes to standard error, so
    // standard output can still be piped on.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "shpio: " + roads + ".shx not found; 3 records read by a sequential scan of " + roads +
                         ".shp (shpio recover " + roads + ".shp writes the index)\n");

    // A damaged index is read like a missing one, and says how it is
    // damaged.
    testutil::WriteFile(roads + ".shx", Bytes(100, 0));
    // The 100 zero bytes are as long as an index header, so the complaint is about the file code
    // read as 0 and not about a file that is too short.
    r = RunTool({"dump", roads});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "shpio: " + roads + ".shx is damaged (not a shapefile index (file code 0, expected 9994)); 3 "
                     "records read by a sequential scan of " + roads + ".shp instead (shpio recover " + roads +
                     ".shp writes a new index)\n");

    r = RunTool({"dump", dir / ""});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
}

TEST(ToolInfo, DescribesShapesTableAndSideFiles) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    testutil::WriteFile(layer + ".prj", Bytes{'G', 'E', 'O', 'G', 'C', 'S', '[', '"', 'W', 'G', 'S', ' ', '8', '4',
                                              '"', ']', '\n'});
    testutil::WriteFile(layer + ".cpg", Bytes{'U', 'T', 'F', '-', '8', '\r', '\n'});
    // The layer is named by its .dbf here, yet the first line of the output must show the name
    // without an extension, and the shapes must be found as well.
    const Result r = RunTool({"info", layer + ".dbf"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The bounds cover the whole layer: x runs to 30 because of the triangle in record 2, y to 10
    // because of the square in record 0. The line ends written into the .prj and .cpg must not
    // show up in the values printed from them.
    EXPECT_EQ(r.out, "layer:      " + layer +
                         "\n"
                         "shape type: Polygon (5)\n"
                         "records:    3\n"
                         "x:          0 .. 30\n"
                         "y:          0 .. 10\n"
                         "table:      " +
                         layer +
                         ".dbf, 3 records, 5 fields\n"
                         "  field       type  width  decimals\n"
                         "  NAME        C       16         0\n"
                         "  COUNT       N        6         0\n"
                         "  AREA        N       10         3\n"
                         "  OWNED       L        1         0\n"
                         "  SINCE       D        8         0\n"
                         "projection: " +
                         layer +
                         ".prj: GEOGCS[\"WGS 84\"]\n"
                         "code page:  " +
                         layer + ".cpg: UTF-8\n"
                         "language:   0x00 (names no code page)\n"
                         "encoding:   UTF-8 (from " + layer + ".cpg)\n");
}

TEST(ToolInfo, ZAndMBoundsForTypesThatCarryThem) {
    TempDir dir;
    const std::string layer = dir / "wells";
    // The braces hold the type, part starts, part types, x, y, z and m in that order. The two
    // points differ in each coordinate, so a mix-up of columns would show in the ranges, for
    // example z as -7 .. 8 and m as 3 .. 9.
    WriteShapes(layer, SHPT_POINTZ,
                {Shape{SHPT_POINTZ, {}, {}, {1.5}, {2.25}, {-7}, {3}}, Shape{SHPT_POINTZ, {}, {}, {4}, {5}, {8}, {9}}});
    const Result r = RunTool({"info", layer});
    EXPECT_EQ(r.code, 0);
    // One unbroken fragment is searched for, so the z and m lines must stand directly between y
    // and table. No table was written, and info must say so and still end with 0.
    EXPECT_NE(r.out.find("shape type: PointZ (11)\nrecords:    2\nx:          1.5 .. 4\ny:          2.25 .. 5\n"
                         "z:          -7 .. 8\nm:          3 .. 9\ntable:      none (no " +
                         layer + ".dbf)\nprojection: none\ncode page:  none\n"),
              std::string::npos)
        << r.out;
}

TEST(ToolDump, ShapesAndValuesInAStableForm) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    const Result r = RunTool({"dump", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Record 1 has a null shape, so it gets no box and no parts, but its attributes are still
    // listed, as NULL. Vertex numbers run on across the parts of a record: the hole in record 0
    // starts at 5, not at 0. Quotes inside a text value are escaped, and AREA keeps the three
    // decimals of its field.
    EXPECT_EQ(r.out, "encoding: UTF-8 (assumed: the layer names no code page; text that is not valid UTF-8 is "
                     "read as Latin-1), shown as UTF-8\n"
                     "record 0\n"
                     "  shape: Polygon (5), 2 parts, 10 vertices\n"
                     "  box: 0 0 10 10\n"
                     "  part 0: Ring, vertices 0 to 4\n"
                     "    0 0\n    0 10\n    10 10\n    10 0\n    0 0\n"
                     "  part 1: Ring, vertices 5 to 9\n"
                     "    3 3\n    7 3\n    7 7\n    3 7\n    3 3\n"
                     "  NAME = \"Field \\\"North\\\"\"\n"
                     "  COUNT = 12\n"
                     "  AREA = 84.500\n"
                     "  OWNED = T\n"
                     "  SINCE = 19990131\n"
                     "record 1\n"
                     "  shape: NullShape (0)\n"
                     "  NAME = NULL\n"
                     "  COUNT = NULL\n"
                     "  AREA = NULL\n"
                     "  OWNED = NULL\n"
                     "  SINCE = NULL\n"
                     "record 2\n"
                     "  shape: Polygon (5), 1 part, 4 vertices\n"
                     "  box: 20 0 30 8\n"
                     "  part 0: Ring, vertices 0 to 3\n"
                     "    20 0\n    25 8\n    30 0\n    20 0\n"
                     "  NAME = \"Triangle\"\n"
                     "  COUNT = -3\n"
                     "  AREA = 40.000\n"
                     "  OWNED = F\n"
                     "  SINCE = 20240229\n");
}

TEST(ToolDump, ZAndMColumnsAndMultiPatchPartTypes) {
    TempDir dir;
    const std::string layer = dir / "roof";
    // The part starts 0 and 3 split six vertices into 0 to 2 and 3 to 5. The shape is given z
    // values but no m values.
    Shape patch{SHPT_MULTIPATCH, {0, 3}, {SHPP_TRIANGLEFAN, SHPP_OUTERRING}, {0, 1, 0, 5, 6, 5}, {0, 0, 1, 5, 5, 6},
                {1, 2, 3, 4, 5, 6}};
    WriteShapes(layer, SHPT_MULTIPATCH, {patch});
    const Result r = RunTool({"dump", "--shapes", layer});
    EXPECT_EQ(r.code, 0) << r.err;
    // The columns of a vertex are x, y, z and m. With no m values given, the m range is 0 .. 0 and
    // the last column is 0 throughout.
    EXPECT_EQ(r.out, "record 0\n"
                     "  shape: MultiPatch (31), 2 parts, 6 vertices\n"
                     "  box: 0 0 6 6\n"
                     "  z: 1 .. 6\n"
                     "  m: 0 .. 0\n"
                     "  part 0: TriangleFan, vertices 0 to 2\n"
                     "    0 0 1 0\n    1 0 2 0\n    0 1 3 0\n"
                     "  part 1: OuterRing, vertices 3 to 5\n"
                     "    5 5 4 0\n    6 5 5 0\n    5 6 6 0\n");
}

TEST(ToolDump, RecordSelection) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    // A range is half open and counts from 0: 1:3 shows records 1 and 2, and 1:1 is valid but
    // shows nothing. An end past the last record is cut off, so 1:99 also gives 1 and 2, whereas
    // the single number 3 is refused in a layer of three records, as is a range that runs
    // backwards.
    struct Case {
        std::vector<std::string> options;
        int code;
        std::string records; // the record numbers shown, in order
        bool bShapes, bValues;
    } cases[] = {
        {{}, 0, "012", true, true},
        {{"--shapes"}, 0, "012", true, false},
        {{"--records"}, 0, "012", false, true},
        {{"--shapes", "--records"}, 0, "012", true, true},
        {{"--range", "1:3"}, 0, "12", true, true},
        {{"--range", "1"}, 0, "1", true, true},
        {{"--range", ":1"}, 0, "0", true, true},
        {{"--range", "2:"}, 0, "2", true, true},
        {{"--range", "1:99"}, 0, "12", true, true},
        {{"--range", "1:1"}, 0, "", false, false},
        {{"--range", "3"}, 2, "", false, false},
        {{"--range", "2:1"}, 2, "", false, false},
        {{"--range", "x"}, 2, "", false, false},
        {{"--range", "-1:2"}, 2, "", false, false},
        {{"--range", "1:2:3"}, 2, "", false, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"dump", layer};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        // The last option tells the cases apart best, because for a range it is the range itself.
        const std::string what = c.options.empty() ? "(none)" : c.options.back();
        EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
        std::string shown;
        // The first search has no newline in front, since a record line may open the output; later
        // ones ask for it, so that the word inside other text is not counted. Searching for the
        // space from at + 1 works for both forms, as at lies on the letter r or on the newline.
        // One character is taken per record, which holds only for numbers below 10.
        for (size_t at = r.out.find("record "); at != std::string::npos; at = r.out.find("\nrecord ", at + 1))
            shown += r.out[r.out.find(' ', at + 1) + 1];
        EXPECT_EQ(shown, c.records) << what << "\n" << r.out;
        EXPECT_EQ(r.out.find("shape:") != std::string::npos, c.bShapes) << what;
        EXPECT_EQ(r.out.find("NAME =") != std::string::npos, c.bValues) << what;
        // A refused range must be blamed on its option by name.
        if (c.code == 2) {
            EXPECT_NE(r.err.find("--range"), std::string::npos) << r.err;
        }
    }
}

TEST(ToolDump, UnreadableRecordsAndCountMismatchExitOne) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    // Record 2's index entry points past the end of the .shp.
    Bytes shx = testutil::ReadFile(layer + ".shx");
    // Index entries of 8 bytes follow a 100-byte header, so record 2's begins at byte 116 with its
    // offset in 16-bit words. The value 0x00100000 therefore means byte 2,097,152, far beyond this
    // small file.
    testutil::PutBE32(shx, 100 + 2 * 8, 0x00100000);
    testutil::WriteFile(layer + ".shx", shx);
    // The table loses its last record.
    Bytes dbf = testutil::ReadFile(layer + ".dbf");
    // Bytes 4 to 7 of a .dbf header hold the record count, low byte first. Only the count changes;
    // the row itself stays in the file.
    testutil::PutLE32(dbf, 4, 2);
    testutil::WriteFile(layer + ".dbf", dbf);

    const Result r = RunTool({"dump", layer});
    // The larger of the two counts decides how far dump goes: record 2 is still listed, with a
    // reason for its missing shape and another for its missing attributes. Both problems are also
    // summed up on standard error.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("record 2\n  shape: unreadable\n  attributes: none (past the last record of " + layer +
                         ".dbf)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("1 record could not be read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(layer + ".shp has 3 records, " + layer + ".dbf has 2"), std::string::npos) << r.err;
}

// Headers that promise far more records than their files hold once made
// every command walk (and report) hundreds of millions of empty records.
TEST(ToolDump, HeadersPromisingFarMoreRecordsThanTheFilesHold) {
    TempDir dir;
    const std::string layer = dir / "parcels";
    WriteParcels(layer);
    Bytes shx = testutil::ReadFile(layer + ".shx");
    // Byte 24 holds the file length in 16-bit words, high byte first. A billion words are
    // 2,000,000,000 bytes; less the 100 of the header and divided by 8 per entry, that gives the
    // count, rounded down.
    testutil::PutBE32(shx, 24, 1000000000); // 249,999,987 records
    testutil::WriteFile(layer + ".shx", shx);
    Bytes dbf = testutil::ReadFile(layer + ".dbf");
    // Two billion still fits a signed 32-bit integer, so the count is read as a huge number and
    // not as a negative one.
    testutil::PutLE32(dbf, 4, 2000000000);
    testutil::WriteFile(layer + ".dbf", dbf);

    Result r = RunTool({"dump", layer});
    EXPECT_EQ(r.code, 1);
    // Record 2 present and record 3 absent together show that the walk ends at what the files
    // hold, not at what their headers promise.
    EXPECT_NE(r.out.find("record 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("record 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(layer + ".shx is damaged (it holds 3 of the 249999987 index entries its header promises)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(layer + ".dbf holds 3 of the 2000000000 records"), std::string::npos) << r.err;

    r = RunTool({"geojson", layer});
    EXPECT_EQ(r.code, 1);
    // The limits on size catch output or warnings that grow with the promised count; even one byte
    // for each promised record would exceed them by far.
    EXPECT_LT(r.out.size(), 2000u);
    EXPECT_LT(r.err.size(), 1000u) << r.err;

    r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 1);
    // For check the finding is its result, so it is looked for on standard output, where dump
    // reports the same damage on standard error.
    EXPECT_NE(r.out.find(layer + ".shx: holds 3 index entries, its header promises 249999987"), std::string::npos)
        << r.out;
    EXPECT_LT(r.out.size(), 2000u) << r.out;
}
