// SHPIOCheckLayer: crafted layers give their findings with file, record
// and text; a file that claims much but holds little costs little; a
// layer that cannot be checked fails with its reason, and a check that
// runs leaves the reason as it was.  (tools/tests has each kind of damage
// through shpio check.)
#include <shpio.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shp_fixture.h"
#include "test_util.h"

namespace {

using testutil::Bytes;
using testutil::TempDir;

// A polygon record of one ring with these vertices, its box as given.
Bytes PolygonRecord(const std::vector<double> &xy, double dfXMin, double dfYMin, double dfXMax, double dfYMax) {
    // xy is flat, x then y for each vertex, so five vertices come in as ten numbers.
    fixture::Contents c;
    // One part that starts at vertex 0. These fields take 4 + 32 + 4 + 4 + 4 = 48 bytes and each
    // vertex adds 16, so a ring of five vertices makes a record of 128 bytes. The box is stored as
    // passed, never computed, so that a test can give a wrong one.
    c.Int(SHPT_POLYGON).Doubles({dfXMin, dfYMin, dfXMax, dfYMax}).Int(1).Int(static_cast<int>(xy.size() / 2)).Int(0);
    for (double v : xy)
        c.Double(v);
    return c.bytes();
}

// A table of one numeric field ID (width 4) holding these texts.
Bytes Table(const std::vector<std::string> &values, uint32_t nClaimed) {
    // A 32-byte file header, one 32-byte field descriptor and the terminator byte at offset 64;
    // everything not set below stays zero.
    Bytes b(32 + 32 + 1, 0);
    b[0] = 3;
    // The claimed count is not tied to values.size(), so a header can promise more records than
    // follow.
    testutil::PutLE32(b, 4, nClaimed);
    // Low bytes of two little-endian 16-bit lengths: the header is 32 + 32 + 1 = 65 bytes, a
    // record is the deletion flag plus 4 characters, 5 bytes.
    b[8] = 65;
    b[10] = 5;
    b[32] = 'I';
    b[33] = 'D';
    // Offsets inside the descriptor that starts at 32: the type letter is at 11, the field width
    // at 16.
    b[32 + 11] = 'N';
    b[32 + 16] = 4;
    b[64] = 0x0D;
    for (const std::string &v : values) {
        // A text may have at most 4 characters: the subtraction is unsigned and would wrap for a
        // longer one. "7" becomes three spaces and the 7.
        const std::string cell = std::string(4 - v.size(), ' ') + v; // right-aligned, as numbers are
        // A space as deletion flag marks the record as live.
        b.push_back(' ');
        b.insert(b.end(), cell.begin(), cell.end());
    }
    return b;
}

// One finding copied into strings of its own, so that it compares by text rather than by pointer
// and does not depend on the report's memory.
struct Found {
    int nSeverity;
    int iRecord;
    std::string file, message, line;
    bool operator==(const Found &o) const {
        return nSeverity == o.nSeverity && iRecord == o.iRecord && file == o.file && message == o.message &&
               line == o.line;
    }
};

// GoogleTest finds this by argument-dependent lookup and prints it when a comparison fails; the
// line already carries file and message, so those are not repeated.
void PrintTo(const Found &f, std::ostream *os) { *os << f.nSeverity << " " << f.iRecord << " " << f.line; }

// Keeps the order of the report, which matters because the tests compare whole vectors. Must run
// before SHPIOFreeCheckReport, which drops the array.
std::vector<Found> Findings(const SHPIOCheckReport &r) {
    std::vector<Found> v;
    for (int i = 0; i < r.nFindings; i++)
        v.push_back({r.pasFindings[i].nSeverity, r.pasFindings[i].iRecord, r.pasFindings[i].pszFile,
                     r.pasFindings[i].pszMessage, r.pasFindings[i].pszLine});
    return v;
}

TEST(CheckLayer, CraftedDamageGivesFileRecordAndText) {
    TempDir dir;
    const std::string base = dir / "rings";
    // Record 0: a sound clockwise square.  Record 1: a ring that does not
    // close, its box too small.
    fixture::WritePair(base, SHPT_POLYGON,
                       {PolygonRecord({0, 0, 0, 1, 1, 1, 1, 0, 0, 0}, 0, 0, 1, 1),
                        PolygonRecord({2, 2, 2, 3, 3, 3, 3, 2}, 2, 2, 2.5, 3)});
    // The table claims the two records it has, matching the two shapes, so its one finding is the
    // comma in "1,5".
    testutil::WriteFile(base + ".dbf", Table({"1", "1,5"}, 2));
    const std::string shp = base + ".shp", dbf = base + ".dbf";
    SHPIOCheckReport r;
    // Starts from a known state: without this, an error left by earlier code could fail the
    // SHPIO_OK test below.
    SHPIOClearLastError();
    ASSERT_EQ(SHPIOCheckLayer(base.c_str(), nullptr, &r), 1) << SHPIOGetLastErrorMessage();
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_OK) << "a check that runs sets no reason";
    // Order counts: record findings of the .shp, its header, the .shx header, then the table. The
    // fixture leaves header bounds at zero, hence 0 .. 0. The records' extent runs to x 3 although
    // record 1's own box ends at 2.5, so it comes from the vertices and not from the stored boxes.
    const std::vector<Found> expected = {
        {SHPIO_CHECK_PROBLEM, 1, shp, "its box (x 2 .. 2.5, y 2 .. 3) does not contain its vertices (x 2 .. 3, y 2 .. 3)",
         shp + ": record 1: its box (x 2 .. 2.5, y 2 .. 3) does not contain its vertices (x 2 .. 3, y 2 .. 3)"},
        {SHPIO_CHECK_PROBLEM, 1, shp, "ring 0 is not closed (its last vertex is not its first)",
         shp + ": record 1: ring 0 is not closed (its last vertex is not its first)"},
        {SHPIO_CHECK_PROBLEM, -1, shp,
         "header bounds (x 0 .. 0, y 0 .. 0) do not contain the records (x 0 .. 3, y 0 .. 3)",
         shp + ": header bounds (x 0 .. 0, y 0 .. 0) do not contain the records (x 0 .. 3, y 0 .. 3)"},
        {SHPIO_CHECK_PROBLEM, -1, base + ".shx", "header bounds (x 0 .. 0, y 0 .. 0) do not contain the records (x 0 .. 3, y 0 .. 3)",
         base + ".shx: header bounds (x 0 .. 0, y 0 .. 0) do not contain the records (x 0 .. 3, y 0 .. 3)"},
        {SHPIO_CHECK_PROBLEM, 1, dbf, "field ID holds \"1,5\", which is not a number; geojson writes null, csv an empty cell",
         dbf + ": record 1: field ID holds \"1,5\", which is not a number; geojson writes null, csv an empty cell"},
    };
    EXPECT_EQ(Findings(r), expected);
    EXPECT_EQ(r.nProblems, 5);
    // Zero despite the two findings about header bounds: those count as problems but not as header
    // findings.
    EXPECT_EQ(r.nHeaderFindings, 0);
    EXPECT_EQ(r.nShapes, 2);
    EXPECT_EQ(r.bScanned, 0);
    // Freeing also resets the pointer and the count, as the next two checks require.
    SHPIOFreeCheckReport(&r);
    EXPECT_EQ(r.pasFindings, nullptr);
    EXPECT_EQ(r.nFindings, 0);
}

TEST(CheckLayer, NamesAndPathsOfTheCaller) {
    TempDir dir;
    const std::string base = dir / "pts";
    fixture::Contents point;
    point.Int(SHPT_POINT).Doubles({1, 2});
    fixture::WritePair(base, SHPT_POINT, {point.bytes()});
    testutil::WriteFile(dir / "elsewhere.dbf", Table({"7", "8"}, 2));
    // Zero-initialised, so that the files not named here keep their defaults and are looked for
    // beside base.
    SHPIOCheckOptions o{};
    const std::string dbf = dir / "elsewhere.dbf";
    // First the path to open, then the name to show in findings. The two differ here, so a finding
    // that showed the real path would fail the test.
    o.sDbf = SHPIOCheckFile{dbf.c_str(), "pts.zip/pts.dbf"};
    SHPIOCheckReport r;
    ASSERT_EQ(SHPIOCheckLayer(base.c_str(), &o, &r), 1);
    // Stops the test before nFindings - 1 could index element -1.
    ASSERT_GE(r.nFindings, 1); // the header bounds of the crafted pair are zeros
    const SHPIOProblem &last = r.pasFindings[r.nFindings - 1];
    EXPECT_STREQ(last.pszFile, "pts.zip/pts.dbf");
    // The table finding comes last. It uses the display name for the .dbf but the real path for
    // the .shp, which was given no name.
    EXPECT_EQ(std::string(last.pszLine), "pts.zip/pts.dbf: has 2 records, " + base + ".shp has 1");
    SHPIOFreeCheckReport(&r);
}

TEST(CheckLayer, AnIndexThatClaimsMuchCostsLittle) {
    TempDir dir;
    const std::string base = dir / "claims";
    fixture::Contents point;
    point.Int(SHPT_POINT).Doubles({1, 2});
    fixture::WritePair(base, SHPT_POINT, {point.bytes()});
    Bytes shx = testutil::ReadFile(base + ".shx");
    testutil::PutBE32(shx, 24, 0x7FFFFFFF); // some 268 million entries
    testutil::WriteFile(base + ".shx", shx);
    // The largest count the 32-bit field can hold, over a table with a single record.
    testutil::WriteFile(base + ".dbf", Table({"1"}, 0xFFFFFFFF));
    SHPIOCheckReport r;
    ASSERT_EQ(SHPIOCheckLayer(base.c_str(), nullptr, &r), 1) << SHPIOGetLastErrorMessage();
    // The sound index of the crafted rings gave 0 here; this one claims far more than it holds,
    // and the shapes are found by scanning, which gives the one real record.
    EXPECT_EQ(r.bScanned, 1);
    EXPECT_EQ(r.nShapes, 1);
    // A finding for each claimed entry or record would run into millions, so a small bound is
    // enough.
    EXPECT_LT(r.nFindings, 10);
    SHPIOFreeCheckReport(&r);
}

TEST(CheckLayer, FailuresSayWhy) {
    TempDir dir;
    // Left uninitialised on purpose of the checks below: a failed call must itself set the count
    // and the pointer.
    SHPIOCheckReport r;
    EXPECT_EQ(SHPIOCheckLayer((dir / "none").c_str(), nullptr, &r), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NOT_FOUND);
    // The / binds tighter than +, so the path is built first and then joined to the text.
    EXPECT_EQ(std::string(SHPIOGetLastErrorMessage()), "cannot open " + dir / "none.shp" + ": no such file");
    EXPECT_EQ(r.nFindings, 0);
    EXPECT_EQ(r.pasFindings, nullptr);
    // A report from a failed call may be freed like any other.
    SHPIOFreeCheckReport(&r);
    EXPECT_EQ(SHPIOCheckLayer(nullptr, nullptr, &r), 0);
    // The reason changes from not found to argument, so the second failure has replaced the first.
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(SHPIOCheckLayer("x", nullptr, nullptr), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    // Freeing a null report must do nothing.
    SHPIOFreeCheckReport(nullptr);
}

TEST(CheckLayer, FromCxx) {
    TempDir dir;
    const std::string base = dir / "pts";
    fixture::Contents point;
    point.Int(SHPT_POINT).Doubles({1, 2});
    fixture::WritePair(base, SHPT_POINT, {point.bytes()});
    // The path is given with its extension, yet the missing table is reported under the bare layer
    // name.
    const std::vector<shpio::problem> found = shpio::check(base + ".shp");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back().line, base + ".dbf: missing (every layer needs its attribute table)");
    // A finding about a whole file has no record here, where the C report uses -1.
    EXPECT_FALSE(found.back().record.has_value());
    // Where the C function returns 0, the C++ one throws.
    EXPECT_THROW(shpio::check(dir / "none"), shpio::error);
}

} // namespace
