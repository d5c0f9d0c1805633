// shpio repair writes a layer anew: rings wound as the format asks, record
// boxes and header bounds from the vertices, deleted records packed away.
// Every change is reported, every file that changes is kept as .bak, and
// the repaired files are those a sound writer makes, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <filesystem>
#include <functional>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

void PutDouble(const std::string &path, size_t at, double v) {
    Bytes b = testutil::ReadFile(path);
    ASSERT_LE(at + 8, b.size());
    std::memcpy(b.data() + at, &v, 8);
    testutil::WriteFile(path, b);
}

// Record 0 of the parcels (the square with a hole) is at byte 100 of the
// .shp; its box follows its header and type, record 2's after records 0
// and 1 (a null shape of 12 bytes).
constexpr size_t kRecord0Box = 100 + 8 + 4;
constexpr size_t kRecord2Box = 100 + (8 + 44 + 8 + 160) + 12 + 8 + 4;

} // namespace

TEST(ToolRepairLayer, EachChangeReportedAndTheOldFilesKept) {
    TempDir dir;
    WriteParcels(dir / "sound");
    const std::string l = dir / "p";
    struct Case {
        const char *what;
        std::function<void()> damage;
        std::vector<std::string> report;   // the lines before the summary
        std::vector<std::string> changed;  // the files kept as .bak
    } cases[] = {
        {"rings the wrong way round",
         [&] {
             Shape square{SHPT_POLYGON};
             AddSquare(square, 0, 0, 10, 10, false);
             AddSquare(square, 3, 3, 7, 7, true);
             Shape triangle{SHPT_POLYGON, {0}, {}, {20, 25, 30, 20}, {0, 8, 0, 0}};
             WriteShapes(l, SHPT_POLYGON, {square, Shape{SHPT_NULL}, triangle});
         },
         {l + ".shp: record 0: 2 rings rewound (outer rings clockwise, holes counter-clockwise)"},
         {".shp"}},
        {"header bounds",
         [&] {
             PutDouble(l + ".shp", 36, -5);
             PutDouble(l + ".shx", 60, 99);
         },
         {l + ".shp: header bounds set to x 0 .. 30, y 0 .. 10 (it said x -5 .. 30, y 0 .. 10)",
          l + ".shx: header bounds set to x 0 .. 30, y 0 .. 10 (it said x 0 .. 30, y 0 .. 99)"},
         {".shp", ".shx"}},
        {"a record's box", [&] { PutDouble(l + ".shp", kRecord2Box, 21); },
         {l + ".shp: record 2: its box set to the bounds of its vertices"}, {".shp"}},
    };
    for (const Case &c : cases) {
        for (const char *ext : {".shp", ".shx", ".dbf"}) {
            std::filesystem::copy_file(dir / ("sound" + std::string(ext)), l + ext,
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::remove(l + ext + ".bak");
        }
        c.damage();
        std::map<std::string, Bytes> damaged;
        for (const char *ext : {".shp", ".shx", ".dbf"})
            damaged[ext] = testutil::ReadFile(l + ext);
        const Result r = RunTool({"repair", l});
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.err;
        std::string want;
        for (const std::string &line : c.report)
            want += line + "\n";
        std::string baks;
        for (const std::string &ext : c.changed)
            baks += (baks.empty() ? "" : ", ") + l + ext + ".bak";
        want += l + ": " + std::to_string(c.report.size()) + (c.report.size() == 1 ? " change" : " changes") +
                " written; old " + (c.changed.size() == 1 ? "file" : "files") + " kept as " + baks + "\n";
        EXPECT_EQ(r.out, want) << c.what;
        for (const char *ext : {".shp", ".shx", ".dbf"}) {
            // The repaired layer is the sound one; the old files are kept.
            EXPECT_EQ(testutil::ReadFile(l + ext), testutil::ReadFile(dir / ("sound" + std::string(ext))))
                << c.what << " " << ext;
            const bool bChanged = std::find(c.changed.begin(), c.changed.end(), ext) != c.changed.end();
            EXPECT_EQ(std::filesystem::exists(l + ext + ".bak"), bChanged) << c.what << " " << ext;
            if (bChanged) {
                EXPECT_EQ(testutil::ReadFile(l + ext + ".bak"), damaged[ext]) << c.what << " " << ext;
            }
        }
        // Once repaired, nothing is left to repair.
        EXPECT_EQ(RunTool({"repair", l}).out, l + ": nothing to repair\n") << c.what;
    }
}

TEST(ToolRepairLayer, DeletedRecordsArePackedAwayWithTheirShapes) {
    TempDir dir;
    const std::string l = dir / "p";
    WriteParcels(l);
    DBFHandle h = DBFOpen(l.c_str(), "r+b");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DBFMarkRecordDeleted(h, 1, 1), 1);
    DBFClose(h);
    Bytes dbf = testutil::ReadFile(l + ".dbf");
    dbf[29] = 0x57; // Windows 1252: the table's code page, to be kept
    testutil::WriteFile(l + ".dbf", dbf);
    const Result r = RunTool({"repair", l});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, l + ".dbf: 1 deleted record packed away (1), with its shape\n" + l +
                         ": 1 change written; old files kept as " + l + ".shp.bak, " + l + ".shx.bak, " + l +
                         ".dbf.bak\n");
    // The records that stay, shapes and values together.
    const std::string geo = RunTool({"geojson", l, "-n", "--fields", "NAME"}).out;
    EXPECT_NE(geo.find("\"NAME\":\"Field \\\"North\\\"\""), std::string::npos) << geo;
    EXPECT_NE(geo.find("\"NAME\":\"Triangle\""), std::string::npos) << geo;
    EXPECT_EQ(std::count(geo.begin(), geo.end(), '\n'), 2) << geo;
    EXPECT_EQ(RunTool({"check", l}).code, 0);
    EXPECT_EQ(testutil::ReadFile(l + ".dbf")[29], 0x57);
}

TEST(ToolRepairLayer, WhatCannotBeRepairedIsLeftAsItWas) {
    TempDir dir;
    const std::string l = dir / "p";
    WriteParcels(l);
    PutDouble(l + ".shp", kRecord0Box, -1);
    const Bytes shp = testutil::ReadFile(l + ".shp");
    // A backup that may be the only copy of an older file stays.
    testutil::WriteFile(l + ".shp.bak", Bytes{'o', 'l', 'd'});
    Result r = RunTool({"repair", l});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: " + l + ".shp.bak already exists and may hold the only copy of an older file; move it "
                     "away first\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testutil::ReadFile(l + ".shp"), shp);
    std::filesystem::remove(l + ".shp.bak");

    // A record that cannot be read: nothing is written.
    Bytes broken = shp;
    const int32_t nParts = 1 << 30;
    std::memcpy(broken.data() + kRecord0Box + 32, &nParts, 4);
    testutil::WriteFile(l + ".shp", broken);
    r = RunTool({"repair", l});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, l + ".shp: record 0 cannot be read; nothing written (shpio check " + l + " says why)\n");
    EXPECT_EQ(testutil::ReadFile(l + ".shp"), broken);
    EXPECT_FALSE(std::filesystem::exists(l + ".shp.bak"));
    for (const auto &e : std::filesystem::directory_iterator(std::string(dir / "")))
        EXPECT_EQ(e.path().string().find("~shpio"), std::string::npos) << e.path();

    testutil::WriteFile(dir / "p.zip", Bytes{'P', 'K', 5, 6});
    r = RunTool({"repair", dir / "p.zip/p"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "shpio: repair: " + dir / "p.zip/p" + " is inside a zip file; unpack it to repair it\n");
}
