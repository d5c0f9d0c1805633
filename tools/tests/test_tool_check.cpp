// shpio check: sound layers pass, and each kind of damage is reported with
// the record and the numbers that show it.
#include <gtest/gtest.h>

#include <functional>

#include "ring_cases.h"
#include "tool_test_util.h"

using namespace tooltest;
using testutil::Bytes;
using testutil::TempDir;

namespace {

// Apply an edit to the bytes of one file of a layer.
void Edit(const std::string &path, const std::function<void(Bytes &)> &edit) {
    // The file is read whole and written back whole, so an edit may change its length as well as
    // its bytes. An edit of the .shp may call RecordOffset meanwhile, since that reads the .shx.
    Bytes b = testutil::ReadFile(path);
    edit(b);
    testutil::WriteFile(path, b);
}

// Byte offset of record i's header in the .shp, from the .shx.
size_t RecordOffset(const std::string &layer, int i) {
    const Bytes shx = testutil::ReadFile(layer + ".shx");
    // The index has a 100-byte header and 8 bytes per record, a big-endian offset and length
    // counted in 16-bit words. In the parcels layer entry 2 is at byte 116 and holds 166, so
    // record 2 starts at byte 332.
    return 2 * size_t{testutil::BE32(shx, 100 + 8 * static_cast<size_t>(i))};
}

} // namespace

// A sound layer gives exit code 0, exactly one line on stdout and nothing on stderr. The empty
// layer matters because it has no record to set its bounds, the null shape in lines because it has
// no box to compare.
TEST(ToolCheck, SoundLayersPass) {
    TempDir dir;
    WriteParcels(dir / "parcels");
    WriteShapes(dir / "empty", SHPT_ARC, {});
    WriteTable(dir / "empty", {{"ID", DBFT_INTEGER, 4, 0}}, {});
    Shape line{SHPT_ARCZ, {0, 2}, {}, {0, 1, 5, 6}, {0, 1, 5, 6}, {1, 2, 3, 4}, {0, 0, 1, 1}};
    WriteShapes(dir / "lines", SHPT_ARCZ, {line, Shape{SHPT_NULL}});
    WriteTable(dir / "lines", {{"ID", DBFT_INTEGER, 4, 0}}, {{"1"}, {"2"}});
    for (const char *name : {"parcels", "empty", "lines"}) {
        const Result r = RunTool({"check", dir / name});
        EXPECT_EQ(r.code, 0) << name << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, dir / name + ": no problems found\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(ToolCheck, DamageIsReportedPerRecord) {
    struct Case {
        const char *name;
        std::function<void(const std::string &layer)> damage;
        std::vector<std::string> expected; // lines (without the layer's folder) that must appear
    } cases[] = {
        {"index entry past the end",
         [](const std::string &l) { Edit(l + ".shx", [](Bytes &b) { testutil::PutBE32(b, 116, 4000); }); },
         {"parcels.shp: record 2: its index entry (offset 8000, content length 112) points outside",
          "parcels.shp (452 bytes)"}},
        {"index entries overlap",
         [](const std::string &l) {
             // Entry 2 becomes a copy of entry 0, so both lead to bytes 100 to 319. The header
             // found there still gives number 1, as numbers in the file count from 1 and record
             // indexes from 0; hence the second message.
             Edit(l + ".shx", [](Bytes &b) { std::copy(b.begin() + 100, b.begin() + 108, b.begin() + 116); });
         },
         {"parcels.shp: records 0 and 2 overlap (bytes 100 to 319)",
          "parcels.shp: record 2: its header gives record number 1, expected 3"}},
        {"record header disagrees",
         [](const std::string &l) {
             Edit(l + ".shp", [&](Bytes &b) {
                 const size_t at = RecordOffset(l, 2);
                 // A record header is two big-endian integers, the record number and the content
                 // length in 16-bit words, so 50 is reported as 100 bytes. The index keeps its 56
                 // words, the 112 bytes of the message.
                 testutil::PutBE32(b, at, 7);
                 testutil::PutBE32(b, at + 4, 50);
             });
         },
         {"parcels.shp: record 2: its header gives record number 7, expected 3",
          "parcels.shp: record 2: its header gives a content length of 100 bytes, the index 112"}},
        {"record of another type",
         [](const std::string &l) {
             Edit(l + ".shp", [&](Bytes &b) { testutil::PutLE32(b, RecordOffset(l, 2) + 8, SHPT_ARC); });
         },
         {"parcels.shp: record 2: shape type Arc (3) in a Polygon (5) file"}},
        {"record box too small",
         [](const std::string &l) {
             // The box follows the shape type at byte 12 of the record as xmin, ymin, xmax, ymax,
             // 8 bytes each, so 12 + 2 * 8 = 28 is xmax.
             Edit(l + ".shp", [&](Bytes &b) { testutil::PutLEDouble(b, RecordOffset(l, 0) + 28, 9.5); });
         },
         {"parcels.shp: record 0: its box (x 0 .. 9.5, y 0 .. 10) does not contain its vertices (x 0 .. 10, y 0 .. "
          "10)"}},
        {"header bounds too small",
         [](const std::string &l) {
             // In the 100-byte file header the box starts at byte 36, which puts xmax at 52 and
             // ymax at 60. A different side is cut in each file, so each gets its own message and
             // the two also disagree with each other.
             Edit(l + ".shp", [](Bytes &b) { testutil::PutLEDouble(b, 52, 25); });
             Edit(l + ".shx", [](Bytes &b) { testutil::PutLEDouble(b, 60, 9); });
         },
         {"parcels.shp: header bounds (x 0 .. 25, y 0 .. 10) do not contain the records (x 0 .. 30, y 0 .. 10)",
          "parcels.shx: header bounds (x 0 .. 30, y 0 .. 9) do not contain the records (x 0 .. 30, y 0 .. 10)",
          "parcels.shx: header bounds differ from those of"}},
        {"part starts descend",
         [](const std::string &l) {
             // The counts of parts and vertices are at bytes 44 and 48 of the record and the part
             // starts follow at 52, so 56 is the start of part 1.
             Edit(l + ".shp", [&](Bytes &b) { testutil::PutLE32(b, RecordOffset(l, 0) + 56, 11); });
         },
         {"parcels.shp: record 0: cannot be read: part 1 starts at vertex 11, past the 10 vertices"}},
        {"part starts out of order",
         [](const std::string &l) {
             Edit(l + ".shp", [&](Bytes &b) {
                 // Both starts are inside the 10 vertices, so it is their order alone that makes
                 // the record unreadable.
                 testutil::PutLE32(b, RecordOffset(l, 0) + 52, 6);
                 testutil::PutLE32(b, RecordOffset(l, 0) + 56, 5);
             });
         },
         {"parcels.shp: record 0: cannot be read: part starts out of order: part 1 starts at vertex 5, before part 0 "
          "(vertex 6)"}},
        {"first part does not start at 0",
         [](const std::string &l) {
             // The ring now runs from vertex 1 to 3 and no longer ends where it begins, so one
             // changed number yields two messages.
             Edit(l + ".shp", [&](Bytes &b) { testutil::PutLE32(b, RecordOffset(l, 2) + 52, 1); });
         },
         {"parcels.shp: record 2: part 0 starts at vertex 1, not 0",
          "parcels.shp: record 2: ring 0 is not closed (its last vertex is not its first)"}},
        {"record too short for its counts",
         [](const std::string &l) {
             // A polygon's content takes 44 bytes, 4 per part and 16 per vertex: 44 + 4 + 9 * 16 =
             // 192, while the true 4 vertices give 112.
             Edit(l + ".shp", [&](Bytes &b) { testutil::PutLE32(b, RecordOffset(l, 2) + 48, 9); });
         },
         {"parcels.shp: record 2: cannot be read: the parts and points need 192 bytes of content, the record holds 112"}},
        {"index shorter than its header says",
         [](const std::string &l) { Edit(l + ".shx", [](Bytes &b) { b.resize(116); }); },
         {"parcels.shx: header gives a file length of 124 bytes, the file has 116",
          "parcels.shx: holds 2 index entries, its header promises 3"}},
        {"index missing", [](const std::string &l) { std::filesystem::remove(l + ".shx"); },
         {"parcels.shx: missing (shpio recover"}},
        {"index unusable",
         [](const std::string &l) { Edit(l + ".shx", [](Bytes &b) { b[3] = 0x0B; }); },
         {"parcels.shx: not a shapefile index (file code 9995, expected 9994)"}},
        {".shp header damaged",
         [](const std::string &l) {
             Edit(l + ".shp", [](Bytes &b) {
                 // The file code is a big-endian 9994 (0x0000270A); a 1 in its top byte makes
                 // 0x0100270A, which is 16787210. The length at byte 24 is in words, so 10 is told
                 // as 20 bytes.
                 b[0] = 1;
                 testutil::PutBE32(b, 24, 10);
             });
         },
         {"parcels.shp: header file code 16787210, expected 9994",
          "parcels.shp: header gives a file length of 20 bytes, the file has 452"}},
        {"table record count differs",
         [](const std::string &l) { Edit(l + ".dbf", [](Bytes &b) { testutil::PutLE32(b, 4, 2); }); },
         {"parcels.dbf: has 2 records, ", "parcels.shp has 3", "parcels.dbf: 42 bytes follow the last of its 2 records"}},
        {"table record length does not fit its fields",
         [](const std::string &l) { Edit(l + ".dbf", [](Bytes &b) { b[10] = 30; }); },
         {"parcels.dbf: header gives a record length of 30 bytes, its fields take 42 (deletion flag included)"}},
        {"table truncated",
         [](const std::string &l) { Edit(l + ".dbf", [](Bytes &b) { b.resize(b.size() - 10); }); },
         {"parcels.dbf: header promises 3 records of 42 bytes, ending at byte 319, but the file has 309 bytes"}},
        {"table header too short",
         [](const std::string &l) { Edit(l + ".dbf", [](Bytes &b) { b.resize(20); }); },
         {"parcels.dbf: too short for a table header (20 bytes)"}},
        {"table missing", [](const std::string &l) { std::filesystem::remove(l + ".dbf"); },
         {"parcels.dbf: missing (every layer needs its attribute table)"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string layer = dir / "parcels";
        WriteParcels(layer);
        c.damage(layer);
        const Result r = RunTool({"check", layer});
        EXPECT_EQ(r.code, 1) << c.name << "\n" << r.out << r.err;
        // The expected texts may stand anywhere in the report, and further problems that follow
        // from the same damage are let through.
        for (const std::string &line : c.expected)
            EXPECT_NE(r.out.find(line), std::string::npos) << c.name << ": wanted\n  " << line << "\nin\n" << r.out;
        EXPECT_NE(r.out.find(" found\n"), std::string::npos) << c.name;
    }
}

TEST(ToolCheck, RingsWoundWrongOrLeftOpen) {
    TempDir dir;
    const std::string layer = dir / "rings";
    Shape ccwOuter{SHPT_POLYGON};
    AddSquare(ccwOuter, 0, 0, 10, 10, false);
    Shape cwHole{SHPT_POLYGON};
    AddSquare(cwHole, 0, 0, 10, 10, true);
    AddSquare(cwHole, 2, 2, 8, 8, true);
    Shape open{SHPT_POLYGON, {0}, {}, {0, 0, 1, 1}, {0, 1, 1, 0}};
    // Counter-clockwise, with X the same read forwards and backwards.
    Shape diamond{SHPT_POLYGON, {0}, {}, {0, 1, 2, 1, 0}, {0, -1, 0, 1, 0}};
    // An island in a lake on an island: the innermost ring is outer again.
    Shape nested{SHPT_POLYGON};
    // The innermost ring is stored first, so a ring's role has to come from the rings around it
    // and not from its place. Ring 0 lies inside two rings and is outer, ring 2 inside one and is
    // a hole; with all three clockwise, only ring 2 is wrong.
    AddSquare(nested, 4, 4, 6, 6, true);
    AddSquare(nested, 0, 0, 10, 10, true);
    AddSquare(nested, 2, 2, 8, 8, true);
    WriteShapes(layer, SHPT_POLYGON, {ccwOuter, cwHole, open, diamond, nested});
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}});
    const Result r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 1);
    const std::string shp = layer + ".shp";
    // The whole output is compared, so a ring judged wrongly adds or drops a line and fails the
    // test. Records are counted from 0 here, the table's ID values from 1.
    EXPECT_EQ(r.out, shp + ": record 0: ring 0 is an outer ring and runs counter-clockwise (outer rings run "
                           "clockwise)\n" +
                         shp + ": record 1: ring 1 is a hole and runs clockwise (holes run counter-clockwise)\n" + shp +
                         ": record 2: ring 0 is not closed (its last vertex is not its first)\n" + shp +
                         ": record 3: ring 0 is an outer ring and runs counter-clockwise (outer rings run "
                         "clockwise)\n" +
                         shp + ": record 4: ring 2 is a hole and runs clockwise (holes run counter-clockwise)\n" +
                         layer + ": 5 problems found\n");
}

// Holes whose first vertex lies at the height of a vertex of the outer
// ring, in every ring order, outer orientation and edge direction there:
// each is judged a hole, so only the rings written the wrong way round are
// reported (the outer ring when it runs counter-clockwise, and the hole,
// which is written clockwise).
TEST(ToolCheck, FindsTheHoleAtTheHeightOfAVertexOfItsOuterRing) {
    TempDir dir;
    const std::string layer = dir / "holes";
    const std::string shp = layer + ".shp";
    const std::vector<ringcases::HoleAtVertexHeight> cases = ringcases::AllHoleAtVertexHeightCases();
    std::vector<Shape> shapes;
    std::vector<std::vector<std::string>> rows;
    std::string expected;
    int nProblems = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        const ringcases::HoleAtVertexHeight &c = cases[i];
        Shape s{SHPT_POLYGON};
        for (const ringcases::Ring &ring : ringcases::Rings(c)) {
            // A part starts at the number of vertices gathered so far, so this has to run before
            // the ring's own vertices are added: 0 for the first ring, the first ring's length for
            // the second.
            s.parts.push_back(static_cast<int>(s.x.size()));
            for (const auto &[x, y] : ring) {
                s.x.push_back(x);
                s.y.push_back(y);
            }
        }
        shapes.push_back(s);
        rows.push_back({std::to_string(i)});
        const std::string record = shp + ": record " + std::to_string(i) + ": ring ";
        const int iOuter = c.bHoleFirst ? 1 : 0;
        // Indexed by ring number and not by role, because the report lists a record's rings in
        // file order while the outer ring may be either one. An entry left empty adds nothing to
        // expected.
        std::string lines[2];
        if (!c.bOuterClockwise) {
            lines[iOuter] = record + std::to_string(iOuter) +
                            " is an outer ring and runs counter-clockwise (outer rings run clockwise)\n";
            nProblems++;
        }
        lines[1 - iOuter] =
            record + std::to_string(1 - iOuter) + " is a hole and runs clockwise (holes run counter-clockwise)\n";
        nProblems++;
        expected += lines[0] + lines[1];
    }
    WriteShapes(layer, SHPT_POLYGON, shapes);
    WriteTable(layer, {{"ID", DBFT_INTEGER, 4, 0}}, rows);
    const Result r = RunTool({"check", layer});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, expected + layer + ": " + std::to_string(nProblems) + " problems found\n");
}
