// Shape records: the bytes the writer lays down, what the reader takes from
// them, where records are placed, and what a hostile file cannot make the
// reader do.
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common.h"
#include "shp_fixture.h"
#include "shpio.h"
#include "test_util.h"

using namespace shpio;

namespace {

using fixture::Contents;
using testutil::BE32;
using testutil::Bytes;
using testutil::LE32;
using testutil::LEDouble;
using testutil::ReadFile;
using testutil::TempDir;

// Drives the shape writer and reader through temporary .shp and .shx pairs and checks both the raw
// bytes and the values handed back. Writer tests build objects with MakeShape, write them, and
// close the handle before loading the files, because headers and index are compared in their
// closed state. Reader tests go the other way: ReadCrafted or fixture::WritePair lays down chosen
// record contents, and the reader must decode or refuse them. Between these, the placement, bounds
// and failure tests look straight at the handle's fields, such as panRecOffset, nFileSize and
// adfBoundsMin. SameBits compares doubles by representation, which tells -0.0 from 0.0 where ==
// does not.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// An object of the type with nParts parts over nVertices distinct vertices.
SHPObject *MakeShape(int nType, int nParts, int nVertices) {
    // All four coordinate arrays are filled whatever the type, with value ranges that do not
    // overlap for Z and M. A type that does not carry Z or M must therefore lose nonzero values on
    // the way to disk, which makes a section written by mistake visible.
    std::vector<double> adfX, adfY, adfZ, adfM;
    for (int i = 0; i < nVertices; i++) {
        adfX.push_back(0.5 + i);
        // For i = 0 this yields -0.0, not 0.0, so the first Y of each shape also tests that the
        // sign bit survives the round trip.
        adfY.push_back(-1.25 * i);
        adfZ.push_back(100.0 + i);
        adfM.push_back(-7.0 - i);
    }
    std::vector<int> anStarts, anTypes;
    for (int p = 0; p < nParts; p++) {
        // Starts are spread evenly by integer division: 2 parts over 3 vertices start at 0 and 1,
        // 3 parts over 9 start at 0, 3 and 6. They never descend, which the reader demands.
        anStarts.push_back(p * nVertices / (nParts ? nParts : 1));
        // Neither value is SHPP_RING, so a part type that was not stored shows up as SHPP_RING on
        // reading instead of matching by accident.
        anTypes.push_back(p % 2 ? SHPP_OUTERRING : SHPP_TRIANGLEFAN);
    }
    return SHPCreateObject(nType, -1, nParts, anStarts.data(), anTypes.data(), nVertices, adfX.data(), adfY.data(),
                           adfZ.data(), adfM.data());
}

// One shape to write and what must come of it. bZ and bM describe what the file carries, not what
// the object holds, since MakeShape sets both in any case.
struct LayoutCase {
    int nType;
    int nParts;
    int nVertices;
    // For a point this is 8 bytes of record header, 4 of type and 16 of X and Y, 28 in all. The
    // length field on disk leaves out the header and counts 16-bit words, so it holds (28 - 8) / 2
    // = 10.
    uint32_t nRecordLength; // bytes, record header included
    bool bZ;                // Z values reach the file
    bool bM;                // M values reach the file
};

// The constants in the sums are the fixed parts of a record: 48 for a multipoint is header 8, type
// 4, box 32 and count 4. An M section adds a 16-byte range and 8 bytes per vertex, and so does a Z
// section. The multipatch comes to 52 + 8 * 2 for starts and types + 16 * 3 for points + 16 + 8 *
// 3 for Z = 156.
const LayoutCase kLayouts[] = {
    {SHPT_NULL, 0, 0, 12, false, false},
    {SHPT_POINT, 0, 1, 28, false, false},
    {SHPT_POINTM, 0, 1, 36, false, true},
    {SHPT_POINTZ, 0, 1, 44, true, true},
    {SHPT_MULTIPOINT, 0, 0, 48, false, false},
    {SHPT_MULTIPOINT, 0, 3, 48 + 16 * 3, false, false},
    {SHPT_MULTIPOINTM, 0, 3, 64 + 24 * 3, false, true},
    {SHPT_MULTIPOINTZ, 0, 3, 80 + 32 * 3, true, true},
    {SHPT_ARC, 2, 3, 52 + 4 * 2 + 16 * 3, false, false},
    {SHPT_POLYGON, 1, 4, 120, false, false},
    {SHPT_ARCM, 1, 4, 68 + 4 + 24 * 4, false, true},
    {SHPT_POLYGONM, 2, 6, 68 + 8 + 24 * 6, false, true},
    {SHPT_ARCZ, 1, 4, 84 + 4 + 32 * 4, true, true},
    {SHPT_POLYGONZ, 3, 9, 84 + 12 + 32 * 9, true, true},
    {SHPT_MULTIPATCH, 2, 3, 156, true, false},
};

// Every type: the record's length and header on disk, and a bit-exact
// read back of what the file carries.
TEST(SHPWriteObject, LaysOutEveryTypeAndReadsItBack) {
    for (const auto &c : kLayouts) {
        SCOPED_TRACE(SHPTypeName(c.nType));
        TempDir dir;
        const std::string base = dir / "l";
        // The null shape goes into a polygon file, so this case also shows that a null record is
        // accepted in a file of another type.
        SHPHandle hSHP = SHPCreate(base.c_str(), c.nType == SHPT_NULL ? SHPT_POLYGON : c.nType);
        ASSERT_NE(hSHP, nullptr);
        SHPObject *psIn = MakeShape(c.nType, c.nParts, c.nVertices);
        ASSERT_NE(psIn, nullptr);
        ASSERT_EQ(SHPWriteObject(hSHP, -1, psIn), 0);
        SHPClose(hSHP);

        const Bytes shp = ReadFile(base + ".shp");
        ASSERT_EQ(shp.size(), 100 + c.nRecordLength);
        // The length at byte 24 counts 16-bit words and includes the 100-byte file header.
        EXPECT_EQ(BE32(shp, 24), shp.size() / 2);
        // Record numbers on disk start at 1, while the ids used by SHPWriteObject and
        // SHPReadObject start at 0.
        EXPECT_EQ(BE32(shp, 100), 1u);
        EXPECT_EQ(BE32(shp, 104), (c.nRecordLength - 8) / 2);
        EXPECT_EQ(LE32(shp, 108), static_cast<uint32_t>(c.nType));
        const Bytes shx = ReadFile(base + ".shx");
        ASSERT_EQ(shx.size(), 108u);
        // Index offsets are in 16-bit words too: the first record sits at byte 100, hence 50. The
        // length beside it must repeat the one in the record header.
        EXPECT_EQ(BE32(shx, 100), 50u);
        EXPECT_EQ(BE32(shx, 104), (c.nRecordLength - 8) / 2);

        hSHP = SHPOpen(base.c_str(), "rb");
        ASSERT_NE(hSHP, nullptr);
        SHPObject *psOut = SHPReadObject(hSHP, 0);
        // Closing before psOut is examined means the object has to hold its own arrays and cannot
        // lean on the handle's record buffer.
        SHPClose(hSHP);
        ASSERT_NE(psOut, nullptr);
        EXPECT_EQ(psOut->nSHPType, c.nType);
        EXPECT_EQ(psOut->nShapeId, 0);
        ASSERT_EQ(psOut->nVertices, c.nVertices);
        EXPECT_EQ(psOut->nParts, c.nParts);
        for (int p = 0; p < c.nParts; p++) {
            EXPECT_EQ(psOut->panPartStart[p], psIn->panPartStart[p]);
            // Only a multipatch stores part types. For the other types with parts the reader
            // supplies SHPP_RING, whatever the object held when it was written.
            EXPECT_EQ(psOut->panPartType[p], c.nType == SHPT_MULTIPATCH ? psIn->panPartType[p] : SHPP_RING);
        }
        for (int i = 0; i < c.nVertices; i++) {
            EXPECT_TRUE(SameBits(psOut->padfX[i], psIn->padfX[i]));
            EXPECT_TRUE(SameBits(psOut->padfY[i], psIn->padfY[i]));
            // The Z and M arrays exist for each type with vertices, even one that stores neither,
            // and then read as zeros. Callers can index them without looking at the type first.
            EXPECT_EQ(psOut->padfZ[i], c.bZ ? psIn->padfZ[i] : 0.0);
            EXPECT_EQ(psOut->padfM[i], c.bM ? psIn->padfM[i] : 0.0);
        }
        // A shape without vertices has no meaningful extents, so they are compared only when at
        // least one vertex exists.
        if (c.nVertices > 0) {
            EXPECT_EQ(psOut->dfXMin, psIn->dfXMin);
            EXPECT_EQ(psOut->dfYMax, psIn->dfYMax);
            EXPECT_EQ(psOut->dfZMax, c.bZ ? psIn->dfZMax : 0.0);
            EXPECT_EQ(psOut->dfMMin, c.bM ? psIn->dfMMin : 0.0);
        }
        SHPDestroyObject(psIn);
        SHPDestroyObject(psOut);
    }
}

TEST(SHPWriteObject, PlacesFieldsAtTheirOffsets) {
    TempDir dir;
    const std::string base = dir / "o";

    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POLYGON);
    const double adfX[] = {0, 0, 1, 0}, adfY[] = {0, 1, 1, 0};
    SHPObject *ps = SHPCreateSimpleObject(SHPT_POLYGON, 4, adfX, adfY, nullptr);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 0);
    SHPDestroyObject(ps);
    SHPClose(hSHP);
    // Returns all that follows the 100-byte file header, which is the whole record because each
    // file here holds exactly one. It is called after SHPClose, when buffered output has reached
    // the disk. Offsets into the result therefore count from the record header.
    auto recordOf = [&]() {
        const Bytes shp = ReadFile(base + ".shp");
        return Bytes(shp.begin() + 100, shp.end());
    };
    Bytes r = recordOf();
    ASSERT_EQ(r.size(), 120u);
    // Mixed byte order in one record: number 1 and length 56 are big-endian, the type 5 after them
    // is little-endian. 56 words are 112 bytes, the 120 of the record less its 8-byte header.
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), (Bytes{0, 0, 0, 1, 0, 0, 0, 56, 5, 0, 0, 0}));
    EXPECT_EQ(LE32(r, 44), 1u);  // parts
    EXPECT_EQ(LE32(r, 48), 4u);  // points
    EXPECT_EQ(LE32(r, 52), 0u);  // part start
    // Points are interleaved X, Y pairs of 16 bytes from offset 56, so this is the X of the third
    // vertex.
    EXPECT_EQ(LEDouble(r, 56 + 16 * 2), 1.0);
    EXPECT_EQ(LEDouble(r, 28), 1.0); // X max

    // Creating on the same base name replaces the polygon file, so recordOf again sees a single
    // record.
    hSHP = SHPCreate(base.c_str(), SHPT_MULTIPATCH);
    ps = MakeShape(SHPT_MULTIPATCH, 2, 3);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 0);
    SHPClose(hSHP);
    r = recordOf();
    ASSERT_EQ(r.size(), 156u);
    // With two parts the starts fill bytes 52 to 59, the types 60 to 67, and the three points 68
    // to 115. The Z range follows at 116, then one Z per vertex from 132, which puts the third at
    // 132 + 16 = 148 and the end at 156.
    EXPECT_EQ(LE32(r, 60), static_cast<uint32_t>(ps->panPartType[0]));
    EXPECT_EQ(LE32(r, 64), static_cast<uint32_t>(ps->panPartType[1]));
    EXPECT_EQ(LEDouble(r, 68), ps->padfX[0]);
    EXPECT_EQ(LEDouble(r, 116), ps->dfZMin);
    EXPECT_EQ(LEDouble(r, 124), ps->dfZMax);
    EXPECT_EQ(LEDouble(r, 148), ps->padfZ[2]);
    SHPDestroyObject(ps);

    hSHP = SHPCreate(base.c_str(), SHPT_POINTZ);
    ps = MakeShape(SHPT_POINTZ, 0, 1);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 0);
    SHPClose(hSHP);
    r = recordOf();
    // A single point has no box and no ranges: X is at 12, Y at 20, and Z and M follow directly.
    EXPECT_EQ(LEDouble(r, 28), ps->padfZ[0]);
    EXPECT_EQ(LEDouble(r, 36), ps->padfM[0]);
    SHPDestroyObject(ps);
}

TEST(SHPWriteObject, WritesStoredExtentsAsTheyStand) {
    TempDir dir;
    const std::string base = dir / "ext";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_ARC);
    SHPObject *ps = MakeShape(SHPT_ARC, 1, 2);
    // The vertices give an X minimum of 0.5. Overwriting the field tells a writer that copies the
    // stored extents from one that works them out again from the vertices.
    ps->dfXMin = -1000;
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 0);
    SHPDestroyObject(ps);
    SHPClose(hSHP);
    // 112 is the 100-byte file header, the 8-byte record header and the 4-byte type, where the box
    // begins with X min.
    EXPECT_EQ(LEDouble(ReadFile(base + ".shp"), 112), -1000.0);
}

// ---------------------------------------------------------------------------
// Placement

TEST(SHPWriteObject, AppendsBackToBackAndGrowsTheIndexByThirtyPercent) {
    TempDir dir;
    SHPHandle hSHP = SHPCreate((dir / "p").c_str(), SHPT_POINT);
    ASSERT_NE(hSHP, nullptr);
    // No index space is held before the first record, so the first write is itself a growth step.
    EXPECT_EQ(hSHP->nMaxRecords, 0);
    SHPObject *ps = MakeShape(SHPT_POINT, 0, 1);
    std::vector<int> anCapacities;
    // 232 records reach past the third growth: capacity goes 0 to 100, then 100 * 13 / 10 + 100 =
    // 230 on the 101st record, then 299 + 100 = 399 on the 231st.
    for (int i = 0; i < 232; i++) {
        ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), i);
        ASSERT_EQ(hSHP->panRecOffset[i], 100 + 28 * i);
        if (anCapacities.empty() || anCapacities.back() != hSHP->nMaxRecords)
            anCapacities.push_back(hSHP->nMaxRecords);
    }
    EXPECT_EQ(anCapacities, (std::vector<int>{100, 230, 399}));
    EXPECT_EQ(hSHP->nFileSize, 100 + 28 * 232);
    SHPClose(hSHP);

    hSHP = SHPOpen((dir / "p").c_str(), "r+b");
    // Opening sizes the index to the records present with no slack, so the very next append has to
    // grow it, here to 301 + 100 = 401.
    ASSERT_EQ(hSHP->nMaxRecords, 232);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 232);
    EXPECT_EQ(hSHP->nMaxRecords, 232 * 13 / 10 + 100);
    SHPClose(hSHP);
    SHPDestroyObject(ps);
}

TEST(SHPWriteObject, ReplacesInPlaceWhenItFitsAndMovesToTheEndWhenNot) {
    TempDir dir;
    const std::string base = dir / "r";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_MULTIPOINT);
    SHPObject *psThree = MakeShape(SHPT_MULTIPOINT, 0, 3);
    SHPObject *psTwo = MakeShape(SHPT_MULTIPOINT, 0, 2);
    SHPObject *psNull = MakeShape(SHPT_NULL, 0, 0);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, psThree), 0);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, psThree), 1);
    // Each three-point record takes 96 bytes, so record 0 is at 100, record 1 at 196, and the end
    // is 292.
    const int nEnd = hSHP->nFileSize;

    // Same size and smaller stay in place; the size follows the new record.
    EXPECT_EQ(SHPWriteObject(hSHP, 0, psThree), 0);
    EXPECT_EQ(hSHP->panRecOffset[0], 100);
    EXPECT_EQ(SHPWriteObject(hSHP, 0, psTwo), 0);
    EXPECT_EQ(hSHP->panRecOffset[0], 100);
    // panRecSize counts content bytes without the 8-byte record header: 40 for type, box and
    // count, plus 16 for each of two points.
    EXPECT_EQ(hSHP->panRecSize[0], 40 + 32);
    // Shrinking a record leaves the file's length alone. The unused bytes stay behind it as a gap,
    // which readers going by the index do not notice.
    EXPECT_EQ(hSHP->nFileSize, nEnd);
    EXPECT_EQ(hSHP->nRecords, 2);

    // Longer than the shrunken record: to the end, though it fitted once.
    EXPECT_EQ(SHPWriteObject(hSHP, 0, psThree), 0);
    // The room is judged by the current size of 72, not the original 88. The three-point record
    // needs 88, so it moves to 292 and the file grows by its full 96 bytes.
    EXPECT_EQ(hSHP->panRecOffset[0], nEnd);
    EXPECT_EQ(hSHP->nFileSize, nEnd + 96);
    EXPECT_EQ(hSHP->nRecords, 2);

    // A null shape shrinks a record in place; an id past the end appends.
    EXPECT_EQ(SHPWriteObject(hSHP, 1, psNull), 1);
    EXPECT_EQ(hSHP->panRecSize[1], 4);
    // The id asked for is not kept: 57 is past the two records, so the shape gets the next free
    // id, 2, and the return value is the one to use.
    EXPECT_EQ(SHPWriteObject(hSHP, 57, psTwo), 2);
    SHPClose(hSHP);

    const Bytes shp = ReadFile(base + ".shp");
    // Record 1 still begins at 196, and its length field is 4 bytes further on. It now holds 2
    // words, the 4-byte type alone.
    EXPECT_EQ(BE32(shp, 100 + 96 + 4), 2u); // the null record's header
    hSHP = SHPOpen(base.c_str(), "rb");
    // Reading back in id order must follow the moved record 0 to its new place, so the vertex
    // counts reflect the last write to each id.
    const int anVertices[] = {3, 0, 2};
    for (int i = 0; i < 3; i++) {
        SHPObject *ps = SHPReadObject(hSHP, i);
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(ps->nVertices, anVertices[i]);
        SHPDestroyObject(ps);
    }
    SHPClose(hSHP);
    SHPDestroyObject(psThree);
    SHPDestroyObject(psTwo);
    SHPDestroyObject(psNull);
}

// ---------------------------------------------------------------------------
// File bounds

TEST(SHPWriteObject, StartsBoundsFromTheFirstShapeWithVertices) {
    TempDir dir;
    SHPHandle hSHP = SHPCreate((dir / "b").c_str(), SHPT_MULTIPATCH);
    SHPObject *psNull = MakeShape(SHPT_NULL, 0, 0);
    SHPObject *psEmpty = MakeShape(SHPT_MULTIPATCH, 0, 0);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, psNull), 0);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, psEmpty), 1);
    // Neither the null shape nor the empty multipatch has a vertex, so after two records the
    // bounds are still at their initial zero.
    EXPECT_EQ(hSHP->adfBoundsMax[0], 0.0);
    EXPECT_EQ(hSHP->nFileSize, 100 + 12 + 76); // one part, made by the constructor

    SHPObject *ps = MakeShape(SHPT_MULTIPATCH, 1, 3);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 2);
    // M values are not written for a multipatch, yet they widen the bounds.
    const double adfMin[] = {0.5, -2.5, 100, -9}, adfMax[] = {2.5, 0, 102, -7};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(hSHP->adfBoundsMin[j], adfMin[j]) << j;
        EXPECT_EQ(hSHP->adfBoundsMax[j], adfMax[j]) << j;
    }
    SHPClose(hSHP);
    SHPDestroyObject(psNull);
    SHPDestroyObject(psEmpty);
    SHPDestroyObject(ps);
}

// The bounds of a file start with its first shape with vertices.  A first
// shape at the origin used to be taken for "no bounds yet", so that the
// next shape set the bounds afresh and the origin fell outside them.  Each
// case writes its shapes (a reopen between the batches when given) and
// reads the eight bounds back from the closed .shp and .shx headers.
TEST(SHPWriteObject, EveryShapeWrittenLiesInsideTheHeaderBounds) {
    // One point to write. With bNull set a null shape with no vertices is written instead, and x
    // and y have no effect.
    struct Point {
        double x, y;
        bool bNull;
    };
    struct Case {
        const char *pszName;
        std::vector<Point> aFirst;  // written by SHPCreate's handle
        std::vector<Point> aLater;  // written after closing and reopening
        // The order is that of the file header, where the eight bounds start at byte 36: X min, Y
        // min, X max, Y max, then the Z pair and the M pair.
        double adfXYBounds[4];      // X min, Y min, X max, Y max
    };
    // The two reopened cases form a pair. In both, the first batch leaves a header with all bounds
    // zero, but after a point at the origin those zeros must be kept, while after null shapes they
    // must be replaced by {5, 6, 5, 6}. The header bounds alone cannot tell the two apart.
    const Case aCases[] = {
        {"origin first", {{0, 0, false}, {5, 5, false}}, {}, {0, 0, 5, 5}},
        {"origin first, reopened", {{0, 0, false}}, {{5, 5, false}}, {0, 0, 5, 5}},
        {"null shapes first, reopened", {{0, 0, true}, {0, 0, true}}, {{5, 6, false}}, {5, 6, 5, 6}},
        {"null shape first", {{0, 0, true}, {5, 6, false}}, {}, {5, 6, 5, 6}},
        {"no shape at all", {}, {}, {0, 0, 0, 0}},
        {"origin last", {{-2, 3, false}, {0, 0, false}}, {}, {-2, 0, 0, 3}},
    };
    for (const Case &c : aCases) {
        TempDir dir;
        const std::string base = dir / "b";
        SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
        ASSERT_NE(hSHP, nullptr);
        // hSHP is captured by reference, so the second call writes through the reopened handle and
        // not the closed one.
        const auto write = [&](const std::vector<Point> &aPoints) {
            for (const Point &p : aPoints) {
                SHPObject *ps = SHPCreateSimpleObject(p.bNull ? SHPT_NULL : SHPT_POINT, p.bNull ? 0 : 1, &p.x,
                                                      &p.y, nullptr);
                EXPECT_GE(SHPWriteObject(hSHP, -1, ps), 0) << c.pszName;
                SHPDestroyObject(ps);
            }
        };
        write(c.aFirst);
        if (!c.aLater.empty()) {
            SHPClose(hSHP);
            hSHP = SHPOpen(base.c_str(), "rb+");
            ASSERT_NE(hSHP, nullptr);
            write(c.aLater);
        }
        SHPClose(hSHP);
        // Both files carry the same header layout, and the bounds must agree in each.
        for (const char *pszExt : {".shp", ".shx"}) {
            const Bytes header = ReadFile(base + pszExt);
            ASSERT_GE(header.size(), 100u);
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(LEDouble(header, 36 + 8 * k), c.adfXYBounds[k]) << c.pszName << pszExt << " bound " << k;
            // The objects are created without Z or M, so the last four bounds stay zero.
            for (int k = 4; k < 8; k++)
                EXPECT_EQ(LEDouble(header, 36 + 8 * k), 0.0) << c.pszName << pszExt << " bound " << k;
        }
    }
}

// A point object with three vertices: only the first is written, all three
// widen the bounds.
TEST(SHPWriteObject, EveryVertexOfAPointWidensTheBounds) {
    TempDir dir;
    SHPHandle hSHP = SHPCreate((dir / "o").c_str(), SHPT_POINT);
    // The maxima come from the second vertex and the Y minimum from the third, so bounds taken
    // from the written vertex alone would fail here.
    const double adfX[] = {5, 7, 6}, adfY[] = {5, 9, 4};
    SHPObject *ps = SHPCreateSimpleObject(SHPT_POINT, 3, adfX, adfY, nullptr);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 0);
    EXPECT_EQ(hSHP->adfBoundsMin[0], 5.0);
    EXPECT_EQ(hSHP->adfBoundsMax[0], 7.0);
    EXPECT_EQ(hSHP->adfBoundsMin[1], 4.0);
    EXPECT_EQ(hSHP->adfBoundsMax[1], 9.0);
    EXPECT_EQ(hSHP->nFileSize, 100 + 28);
    SHPClose(hSHP);
    SHPDestroyObject(ps);
}

// ---------------------------------------------------------------------------
// Failures

TEST(SHPWriteObject, RefusesBrokenPreconditionsAndWritesNothing) {
    TempDir dir;
    const std::string base = dir / "pre";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POLYGON);
    SHPObject *ps = MakeShape(SHPT_POLYGON, 1, 4);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 0);
    SHPClose(hSHP);
    // The bytes of the closed pair are the yardstick: after all the refusals below and another
    // close, both files must be identical to them.
    const Bytes shp = ReadFile(base + ".shp"), shx = ReadFile(base + ".shx");

    hSHP = SHPOpen(base.c_str(), "r+b");
    ASSERT_NE(hSHP, nullptr);
    SHPObject *psArc = MakeShape(SHPT_ARC, 1, 2);
    SHPObject *psWeird = MakeShape(SHPT_POLYGON, 1, 2);
    // The type is altered after construction, so the object is otherwise complete and the type
    // alone causes the refusal.
    psWeird->nSHPType = 2;
    EXPECT_EQ(SHPWriteObject(hSHP, -1, psArc), -1);   // not the file's type
    EXPECT_EQ(SHPWriteObject(hSHP, -1, psWeird), -1); // no such type
    EXPECT_EQ(SHPWriteObject(hSHP, -2, ps), -1);
    EXPECT_EQ(SHPWriteObject(hSHP, -1, nullptr), -1);
    EXPECT_EQ(SHPWriteObject(nullptr, -1, ps), -1);
    // Each field is broken, tried and put back before the next. That keeps the refusals
    // independent and returns the arrays to ps, so that SHPDestroyObject can release them at the
    // end.
    double *padfM = ps->padfM;
    ps->padfM = nullptr;
    // A polygon record stores no M, yet a missing M array is refused: an object with vertices must
    // bring all its coordinate arrays.
    EXPECT_EQ(SHPWriteObject(hSHP, -1, ps), -1);
    ps->padfM = padfM;
    int *panStart = ps->panPartStart;
    ps->panPartStart = nullptr;
    EXPECT_EQ(SHPWriteObject(hSHP, -1, ps), -1);
    ps->panPartStart = panStart;
    ps->nVertices = -1;
    EXPECT_EQ(SHPWriteObject(hSHP, -1, ps), -1);
    ps->nVertices = 4;
    ps->nParts = -1;
    EXPECT_EQ(SHPWriteObject(hSHP, -1, ps), -1);
    ps->nParts = 1;
    EXPECT_EQ(hSHP->nRecords, 1);
    SHPClose(hSHP);
    EXPECT_EQ(ReadFile(base + ".shp"), shp);
    EXPECT_EQ(ReadFile(base + ".shx"), shx);

    hSHP = SHPCreate(base.c_str(), SHPT_POINTM);
    SHPObject *psNoVertex = MakeShape(SHPT_POINTM, 0, 0);
    // A single-point type needs a vertex, since its record has no count that could say zero. A
    // multipoint with none is accepted, as the 48-byte layout case shows.
    EXPECT_EQ(SHPWriteObject(hSHP, -1, psNoVertex), -1);
    EXPECT_EQ(hSHP->nRecords, 0);
    SHPClose(hSHP);
    SHPDestroyObject(psNoVertex);
    SHPDestroyObject(psArc);
    SHPDestroyObject(psWeird);
    SHPDestroyObject(ps);
}

// A failed write used to leave the record counted in the index, so that
// closing wrote an entry for bytes that never reached the file.
TEST(SHPWriteObject, FailedWriteLeavesNoPhantomRecord) {
    TempDir dir;
    const std::string base = dir / "ro";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    SHPObject *ps = MakeShape(SHPT_POINT, 0, 1);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, ps), 0);
    SHPClose(hSHP);
    const Bytes shp = ReadFile(base + ".shp"), shx = ReadFile(base + ".shx");

    hSHP = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    const int nFileSize = hSHP->nFileSize;
    // The new X lies far outside the bounds, so bounds widened before the write succeeded would
    // show as 1e9 instead of 0.5.
    ps->padfX[0] = 1e9;
    // The message goes to standard error, never into the caller's output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Both routes are tried, an append and then a replacement of record 0. They must fail alike,
    // which accounts for the two identical messages.
    EXPECT_EQ(SHPWriteObject(hSHP, -1, ps), -1);
    EXPECT_EQ(SHPWriteObject(hSHP, 0, ps), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error in fseek() or fwrite().\nError in fseek() or fwrite().\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_READ_ONLY);
    EXPECT_EQ(hSHP->nRecords, 1);
    EXPECT_EQ(hSHP->nFileSize, nFileSize);
    EXPECT_EQ(hSHP->panRecOffset[0], 100);
    // 4 bytes of type and two doubles, as before the failed replacement.
    EXPECT_EQ(hSHP->panRecSize[0], 20);
    EXPECT_EQ(hSHP->adfBoundsMax[0], 0.5);
    // The flag is set even though both writes failed, so the comparison after SHPClose also shows
    // that closing in this state leaves the two files as they were.
    EXPECT_EQ(hSHP->bUpdated, 1);
    // The handle still reads what is on disk.
    SHPObject *psRead = SHPReadObject(hSHP, 0);
    ASSERT_NE(psRead, nullptr);
    EXPECT_EQ(psRead->padfX[0], 0.5);
    SHPDestroyObject(psRead);
    SHPClose(hSHP);
    EXPECT_EQ(ReadFile(base + ".shp"), shp);
    EXPECT_EQ(ReadFile(base + ".shx"), shx);
    SHPDestroyObject(ps);
}

TEST(SHPWriteObject, RefusesARecordThatWouldPassTwoGibibytes) {
    TempDir dir;
    const std::string base = dir / "big";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_POINT);
    SHPClose(hSHP);
    Bytes shp = ReadFile(base + ".shp");
    // The division rounds down to a word count that stands for INT_MAX - 21 bytes, which is why
    // the file is resized to exactly that. Header and true size then agree.
    testutil::PutBE32(shp, 24, (INT_MAX - 20) / 2); // just under 2 GiB
    testutil::WriteFile(base + ".shp", shp);
    std::filesystem::resize_file(base + ".shp", INT_MAX - 21); // sparse

    hSHP = SHPOpen(base.c_str(), "r+b");
    ASSERT_NE(hSHP, nullptr);
    SHPObject *ps = MakeShape(SHPT_POINT, 0, 1);
    // A point needs 28 bytes, which would end the file at INT_MAX + 7, beyond what an int offset
    // can hold. The null record's 12 bytes end at INT_MAX - 9.
    EXPECT_EQ(SHPWriteObject(hSHP, -1, ps), -1);
    EXPECT_EQ(hSHP->nRecords, 0);
    SHPObject *psNull = MakeShape(SHPT_NULL, 0, 0);
    EXPECT_EQ(SHPWriteObject(hSHP, -1, psNull), 0); // 12 bytes still fit
    SHPClose(hSHP);
    EXPECT_EQ(std::filesystem::file_size(base + ".shp"), static_cast<uintmax_t>(INT_MAX - 21 + 12));
    SHPDestroyObject(ps);
    SHPDestroyObject(psNull);
}

TEST(SHPWriteObject, FailedAllocationsReturnMinusOneAndKeepTheFileSound) {
    TempDir dir;
    const std::string base = dir / "alloc";
    // The workflow makes a few dozen allocations; a walk that passes this
    // many runs is one that never ends.
    constexpr long kMaxRuns = 1000;
    long k = 1;
    for (; k <= kMaxRuns; k++) {
        // Run k makes the k-th allocation fail, so successive runs move the failure through
        // create, object building, writing and closing.
        ShpioFailAllocationAt(k);
        SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_ARCZ);
        int nWritten = 0;
        for (int i = 0; hSHP && i < 3; i++) {
            SHPObject *ps = MakeShape(SHPT_ARCZ, 2, 5);
            // A failed write must not use up an id. The next success has to return the same
            // nWritten, so a gap or a skipped id would show in the count.
            if (ps != nullptr && SHPWriteObject(hSHP, -1, ps) == nWritten)
                nWritten++;
            SHPDestroyObject(ps);
        }
        // When creation failed the handle is null here, and a failed MakeShape likewise passes
        // null to SHPDestroyObject. Both calls must accept it.
        SHPClose(hSHP);
        const long nSeen = ShpioAllocationsSeen();
        // Injection is switched off before the files are read back, so a failure below points to
        // what was written and not to the reader running out of memory.
        ShpioFailAllocationAt(0);
        if (hSHP == nullptr) {
            // Creation may fail only if the run got as far as its k-th allocation. There is no
            // pair to check then, so the walk goes on.
            ASSERT_GE(nSeen, k) << "SHPCreate failed with no allocation failing";
            continue;
        }
        // Whatever failed, the pair holds exactly the records reported.
        SHPHandle hRead = SHPOpen(base.c_str(), "rb");
        ASSERT_NE(hRead, nullptr);
        EXPECT_EQ(hRead->nRecords, nWritten) << "allocation " << k;
        for (int i = 0; i < hRead->nRecords; i++) {
            SHPObject *ps = SHPReadObject(hRead, i);
            EXPECT_NE(ps, nullptr);
            SHPDestroyObject(ps);
        }
        SHPClose(hRead);
        // Fewer than k allocations means nothing failed in this run: each earlier point has been
        // tried, and the walk is complete.
        if (nSeen < k)
            break;
    }
    EXPECT_LE(k, kMaxRuns) << "still allocating after " << kMaxRuns << " runs";
}

// ---------------------------------------------------------------------------
// Reading what other producers wrote

SHPObject *ReadCrafted(const TempDir &dir, int nFileType, const Bytes &contents) {
    const std::string base = dir / "c";
    // The contents start at the type field, after the record header. Each call overwrites the pair
    // at the same base, so one directory serves many cases.
    fixture::WritePair(base, nFileType, {contents});
    SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
    if (hSHP == nullptr)
        return nullptr;
    // The result belongs to the caller and outlives the handle. Null stands for a refused record
    // or for a pair that did not open.
    SHPObject *ps = SHPReadObject(hSHP, 0);
    SHPClose(hSHP);
    return ps;
}

TEST(SHPReadObject, DecodesEachRecordByItsOwnType) {
    TempDir dir;
    SHPObject *ps = ReadCrafted(dir, SHPT_POLYGON, Contents().Int(SHPT_NULL).bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nSHPType, SHPT_NULL);
    EXPECT_EQ(ps->nShapeId, 0);
    EXPECT_EQ(ps->nVertices, 0);
    // With no vertices and no parts the arrays are null, not empty, so callers must go by the
    // counts.
    EXPECT_EQ(ps->padfX, nullptr);
    EXPECT_EQ(ps->panPartStart, nullptr);
    EXPECT_EQ(ps->dfXMax, 0.0);
    SHPDestroyObject(ps);

    // An unknown type is no error when reading: the object keeps the number and has no vertices,
    // and the 24 bytes after it are ignored. The writer, by contrast, refuses the same type.
    ps = ReadCrafted(dir, SHPT_POLYGON, Contents().Int(2).Doubles({1, 2, 3}).bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nSHPType, 2);
    EXPECT_EQ(ps->nVertices, 0);
    SHPDestroyObject(ps);

    ps = ReadCrafted(dir, SHPT_POLYGON, Contents().Int(SHPT_POINT).Doubles({3, 4}).bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nSHPType, SHPT_POINT);
    // A point record stores no box, so its extents are filled in from the coordinates.
    EXPECT_EQ(ps->dfXMin, 3);
    EXPECT_EQ(ps->dfXMax, 3);
    EXPECT_EQ(ps->dfYMax, 4);
    EXPECT_EQ(ps->padfZ[0], 0);
    EXPECT_EQ(ps->padfM[0], 0);
    SHPDestroyObject(ps);
}

TEST(SHPReadObject, ReadsMWheneverTheIndexedLengthHoldsIt) {
    TempDir dir;
    // A 2D point with a third double: that double is its M.
    SHPObject *ps = ReadCrafted(dir, SHPT_POINT, Contents().Int(SHPT_POINT).Doubles({1, 2, 3}).bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->padfM[0], 3);
    EXPECT_EQ(ps->dfMMax, 3);
    SHPDestroyObject(ps);

    // PointZ without M: Z read, M zero.
    ps = ReadCrafted(dir, SHPT_POINTZ, Contents().Int(SHPT_POINTZ).Doubles({1, 2, 3}).bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->padfZ[0], 3);
    EXPECT_EQ(ps->padfM[0], 0);
    SHPDestroyObject(ps);

    // A multipatch carrying an M section after its Z section.
    Contents patch;
    patch.Int(SHPT_MULTIPATCH).Doubles({0, 0, 1, 1}).Int(1).Int(2).Int(0).Int(SHPP_TRIANGLESTRIP);
    patch.Doubles({0, 0, 1, 1}).Doubles({5, 6, 5, 6}).Doubles({-1, -2, -1, -2});
    ps = ReadCrafted(dir, SHPT_MULTIPATCH, patch.bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->panPartType[0], SHPP_TRIANGLESTRIP);
    EXPECT_EQ(ps->padfZ[1], 6);
    EXPECT_EQ(ps->padfM[1], -2);
    // The stored range is deliberately reversed, -1 before -2. Getting -1 as the minimum shows
    // that the range is taken from the record and not worked out from the values.
    EXPECT_EQ(ps->dfMMin, -1);
    SHPDestroyObject(ps);

    // A 2D polygon followed by a whole M section.
    Contents poly;
    poly.Int(SHPT_POLYGON).Doubles({0, 0, 1, 1}).Int(1).Int(1).Int(0).Doubles({0.5, 0.5}).Doubles({8, 9, 8.5});
    ps = ReadCrafted(dir, SHPT_POLYGON, poly.bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->padfM[0], 8.5);
    // The maximum is the stored 9, although the one M value is 8.5.
    EXPECT_EQ(ps->dfMMax, 9);
    EXPECT_EQ(ps->padfZ[0], 0);
    SHPDestroyObject(ps);

    // Half an M section is not read.
    Contents half;
    // Two points need 16 bytes of range and 16 of values, but 24 are present. The section counts
    // as absent altogether, so even the complete range at its start is passed over and dfMMin
    // stays 0.
    half.Int(SHPT_MULTIPOINTM).Doubles({0, 0, 1, 1}).Int(2).Doubles({0, 0, 1, 1}).Doubles({8, 9, 8.5});
    ps = ReadCrafted(dir, SHPT_MULTIPOINTM, half.bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nParts, 0);
    EXPECT_EQ(ps->padfM[1], 0);
    EXPECT_EQ(ps->dfMMin, 0);
    SHPDestroyObject(ps);

    // Zero parts and zero vertices form a valid record of 44 content bytes: type, box and two
    // counts.
    ps = ReadCrafted(dir, SHPT_ARC, Contents().Int(SHPT_ARC).Doubles({0, 0, 0, 0}).Int(0).Int(0).bytes());
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nParts, 0);
    EXPECT_EQ(ps->nVertices, 0);
    SHPDestroyObject(ps);
}

struct HostileRecord {
    const char *pszWhat;
    Bytes contents;
};

// Records that do not hold what their type and counts call for.
TEST(SHPReadObject, RefusesRecordsThatDoNotFitTheirLength) {
    // The 36 bytes shared by the types with a box, type and extents, so each case spells out just
    // the counts and data that go wrong.
    auto box = [](int nType) { return Contents().Int(nType).Doubles({0, 0, 1, 1}); };
    // Sizes must be worked out wider than 32 bits. A part count of 0x40000001 times 4 bytes is
    // 0x100000004, which cut to 32 bits is 4, exactly the one part start present. Part starts must
    // also be non-negative, within the points and not descending, or a part's vertex range would
    // be meaningless.
    const HostileRecord aCases[] = {
        {"type cut short", Bytes{1, 0}},
        {"point without Y", Contents().Int(SHPT_POINT).Double(1).bytes()},
        {"pointz without Z", Contents().Int(SHPT_POINTZ).Doubles({1, 2}).bytes()},
        {"multipoint without count", box(SHPT_MULTIPOINT).bytes()},
        {"negative point count", box(SHPT_MULTIPOINT).Int(-1).bytes()},
        {"points past the end", box(SHPT_MULTIPOINT).Int(2).Doubles({1, 2}).bytes()},
        {"huge point count", box(SHPT_MULTIPOINT).Int(INT_MAX).Doubles({1, 2}).bytes()},
        {"Z section past the end", box(SHPT_MULTIPOINTZ).Int(1).Doubles({1, 2, 0, 0}).bytes()},
        {"arc without counts", box(SHPT_ARC).Int(1).bytes()},
        {"negative part count", box(SHPT_ARC).Int(-1).Int(1).Doubles({1, 2}).bytes()},
        {"negative vertex count", box(SHPT_ARC).Int(0).Int(-4).bytes()},
        {"part count overflowing 32 bits", box(SHPT_ARC).Int(0x40000001).Int(0).Int(0).bytes()},
        {"negative part start", box(SHPT_ARC).Int(1).Int(1).Int(-1).Doubles({1, 2}).bytes()},
        {"part start past the points", box(SHPT_ARC).Int(1).Int(1).Int(2).Doubles({1, 2}).bytes()},
        {"descending part starts", box(SHPT_ARC).Int(2).Int(2).Int(1).Int(0).Doubles({1, 2, 3, 4}).bytes()},
        {"multipatch without part types", box(SHPT_MULTIPATCH).Int(1).Int(0).Int(0).bytes()},
        {"multipatch Z section short",
         box(SHPT_MULTIPATCH).Int(1).Int(1).Int(0).Int(0).Doubles({1, 2, 0, 0}).bytes()},
    };
    TempDir dir;
    for (const auto &c : aCases) {
        // The file type stays SHPT_ARC for all cases, since the reader decodes by the record's own
        // type.
        SHPObject *ps = ReadCrafted(dir, SHPT_ARC, c.contents);
        EXPECT_EQ(ps, nullptr) << c.pszWhat;
        SHPDestroyObject(ps);
    }
}

// Index entries that point outside the records must not be followed, and
// must not make the reader allocate what the file does not hold.
TEST(SHPReadObject, RefusesIndexEntriesOutsideTheRecords) {
    struct EntryCase {
        uint32_t nOffsetWords;
        uint32_t nLengthWords;
    };
    // The file ends at byte 128, with its record at word 50 and 10 words long. Offsets 0 and 49
    // fall in the file header, length 11 runs one word past the end, and length 0 cannot hold even
    // a type.
    const EntryCase aCases[] = {
        {0, 10}, {49, 10}, {50, 11}, {50, 0x7FFFFFF0u}, {0x7FFFFFFFu, 10}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {50, 0},
        {50, 0x8000000Au}, // 2^32 + 20 bytes: cut to 32 bits, exactly the record's length
    };
    TempDir dir;
    const std::string base = dir / "e";
    fixture::WritePair(base, SHPT_POINT, {Contents().Int(SHPT_POINT).Doubles({1, 2}).bytes()});
    Bytes shx = ReadFile(base + ".shx");
    for (const auto &c : aCases) {
        testutil::PutBE32(shx, 100, c.nOffsetWords);
        testutil::PutBE32(shx, 104, c.nLengthWords);
        testutil::WriteFile(base + ".shx", shx);
        SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
        // A bad entry does not stop the file from opening. It is refused when that record is asked
        // for, so other records would stay reachable.
        ASSERT_NE(hSHP, nullptr);
        EXPECT_EQ(SHPReadObject(hSHP, 0), nullptr) << c.nOffsetWords << " " << c.nLengthWords;
        // Still zero, so the entry was rejected before any record buffer was allocated for its
        // claimed length.
        EXPECT_EQ(hSHP->nBufSize, 0);
        SHPClose(hSHP);
    }
    // A rewrite of such a record goes to the end instead of following it.
    testutil::PutBE32(shx, 100, 0);
    testutil::PutBE32(shx, 104, 10);
    testutil::WriteFile(base + ".shx", shx);
    SHPHandle hSHP = SHPOpen(base.c_str(), "r+b");
    ASSERT_NE(hSHP, nullptr);
    SHPObject *ps = MakeShape(SHPT_POINT, 0, 1);
    EXPECT_EQ(SHPWriteObject(hSHP, 0, ps), 0);
    // The claimed 20 bytes would be enough for a point, so length alone would allow replacement in
    // place. The offset lies in the file header, however, so the record goes to the old end, 100 +
    // 28.
    EXPECT_EQ(hSHP->panRecOffset[0], 128);
    SHPDestroyObject(ps);
    SHPClose(hSHP);
    // 9994 is the shapefile code that opens the header. A record written at offset 0 would have
    // replaced it with its record number.
    EXPECT_EQ(BE32(ReadFile(base + ".shp"), 0), 9994u);
}

TEST(SHPReadObject, IndexOutOfRangeGivesNull) {
    TempDir dir;
    const std::string base = dir / "range";
    fixture::WritePair(base, SHPT_POINT, {Contents().Int(SHPT_POINT).Doubles({1, 2}).bytes()});
    SHPHandle hSHP = SHPOpen(base.c_str(), "rb");
    ASSERT_NE(hSHP, nullptr);
    EXPECT_EQ(SHPReadObject(hSHP, -1), nullptr);
    // With a single record, 1 is the first id past the end.
    EXPECT_EQ(SHPReadObject(hSHP, 1), nullptr);
    EXPECT_EQ(SHPReadObject(nullptr, 0), nullptr);
    SHPClose(hSHP);
}

TEST(SHPReadObject, RecordBufferOnlyGrowsAndRecordsReadInAnyOrder) {
    TempDir dir;
    const std::string base = dir / "buf";
    SHPHandle hSHP = SHPCreate(base.c_str(), SHPT_ARC);
    SHPObject *psLong = MakeShape(SHPT_ARC, 1, 50);
    SHPObject *psShort = MakeShape(SHPT_ARC, 1, 2);
    // Short and long shapes alternate, so odd ids have 50 vertices and even ids 2.
    ASSERT_EQ(SHPWriteObject(hSHP, -1, psShort), 0);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, psLong), 1);
    ASSERT_EQ(SHPWriteObject(hSHP, -1, psShort), 2);
    // Reads interleave with writes on one handle.
    SHPObject *ps = SHPReadObject(hSHP, 1);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nVertices, 50);
    SHPDestroyObject(ps);
    // The read before this moved the file position into the middle of the file. The append must
    // still land at the end, which the later read of record 3 confirms.
    ASSERT_EQ(SHPWriteObject(hSHP, -1, psLong), 3);
    const int nLong = hSHP->nBufSize;
    // The buffer holds the whole record with its 8-byte header: 52 fixed bytes, 4 for the part
    // start and 800 of points, 856 in all.
    EXPECT_EQ(nLong, 52 + 4 + 16 * 50);
    // Short records follow the long one, so bytes of a longer record remain in the buffer. The
    // counts must come from the current record and not from those leftovers.
    for (int i : {2, 0, 3, 1, 0}) {
        ps = SHPReadObject(hSHP, i);
        ASSERT_NE(ps, nullptr) << i;
        EXPECT_EQ(ps->nVertices, i % 2 ? 50 : 2);
        EXPECT_EQ(ps->nShapeId, i);
        SHPDestroyObject(ps);
    }
    EXPECT_EQ(hSHP->nBufSize, nLong);
    SHPClose(hSHP);
    SHPDestroyObject(psLong);
    SHPDestroyObject(psShort);
}

} // namespace
