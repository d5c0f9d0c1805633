// Shape readers: a reused object and flat batches must give, record by
// record, what SHPReadObject gives, accept and refuse the same records, and
// keep to the arrays a caller lends them.
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "reader_compare.h"
#include "shp_fixture.h"
#include "shpio.h"
#include "test_util.h"

namespace {

using fixture::Contents;
using readercompare::DiffBatchRecord;
using readercompare::DiffObjects;
using testutil::TempDir;

// Lets a unique_ptr release objects through SHPDestroyObject, which also frees their arrays.
struct ObjectDeleter {
    void operator()(SHPObject *p) const { SHPDestroyObject(p); }
};
using ObjectPtr = std::unique_ptr<SHPObject, ObjectDeleter>;

// Releases a reader when its pointer goes. Tests that close the handle themselves call reset()
// first, because the pointer would otherwise outlive the handle until the end of the scope.
struct ReaderDeleter {
    void operator()(SHPReaderState *p) const { SHPDestroyReader(p); }
};
using ReaderPtr = std::unique_ptr<SHPReaderState, ReaderDeleter>;

// The types for which TestShape builds a part list. Points and multipoints are left out, since
// they have no parts.
bool IsMultiPart(int t) {
    return t == SHPT_ARC || t == SHPT_POLYGON || t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_ARCM ||
           t == SHPT_POLYGONM || t == SHPT_MULTIPATCH;
}
bool IsPoint(int t) { return t == SHPT_POINT || t == SHPT_POINTZ || t == SHPT_POINTM; }

// Record i of a test layer: sizes that grow and shrink, a null record now
// and then, several parts for the types that have them.
ObjectPtr TestShape(int t, int i) {
    // Records 3, 10, 17 and so on are null shapes without vertices, placed between ordinary ones.
    if (i % 7 == 3)
        return ObjectPtr(SHPCreateSimpleObject(SHPT_NULL, 0, nullptr, nullptr, nullptr));
    // Vertex counts jump between 1 and 23: records 4, 5 and 6 have 21, 3 and 8. A reused object or
    // batch thus meets both larger and smaller records after one another.
    const int n = IsPoint(t) ? 1 : 1 + (i * 5) % 23;
    const int nParts = IsMultiPart(t) ? 1 + i % 3 : 0;
    std::vector<double> x, y, z, m;
    for (int k = 0; k < n; k++) {
        // Each ordinate has its own formula, so mixed-up arrays show. Record 2, vertex 1 is x =
        // 2.25, y = -2.5, z = 201, m = -5.
        x.push_back(i + 0.25 * k);
        y.push_back(-i - 0.5 * k);
        z.push_back(100.0 * i + k);
        m.push_back(-3.0 * k - i);
    }
    std::vector<int> starts, types;
    for (int p = 0; p < nParts; p++) {
        // Integer division spreads the starts evenly: 18 vertices in 3 parts start at 0, 6 and 12.
        // With fewer vertices than parts some starts coincide: record 23 has 1 vertex and 3 parts,
        // all starting at 0, so empty parts are covered too.
        starts.push_back(p * n / nParts);
        types.push_back(p % 2 ? SHPP_INNERRING : SHPP_OUTERRING);
    }
    // Z and M are passed for all types, since SHPCreateObject keeps them just where the type
    // carries them.
    return ObjectPtr(SHPCreateObject(t, -1, nParts, starts.data(), types.data(), n, x.data(), y.data(), z.data(),
                                     m.data()));
}

void WriteTestLayer(const std::string &sBase, int t, int nRecords) {
    SHPHandle h = SHPCreate(sBase.c_str(), t);
    ASSERT_NE(h, nullptr);
    // The temporary object lives until the whole comparison has been evaluated, so the pointer
    // stays valid during the write.
    for (int i = 0; i < nRecords; i++)
        ASSERT_EQ(SHPWriteObject(h, -1, TestShape(t, i).get()), i);
    SHPClose(h);
}

// A refused record leaves a null entry in its place, so the index in the vector remains the record
// number.
std::vector<ObjectPtr> ReadAllObjects(SHPHandle h) {
    std::vector<ObjectPtr> a;
    for (int i = 0; i < h->nRecords; i++)
        a.emplace_back(SHPReadObject(h, i));
    return a;
}

// Every record through a reader's object, then through batches of nChunk
// records with these flags (one batch reused), against SHPReadObject.
void ExpectReadersAgree(SHPHandle h, int nChunk, int nFlags) {
    // These objects are separate copies, so they stay valid while the reader overwrites its own
    // single object.
    const std::vector<ObjectPtr> aWant = ReadAllObjects(h);
    ReaderPtr reader(SHPCreateReader(h));
    ASSERT_TRUE(reader);
    for (int i = 0; i < h->nRecords; i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        const SHPObject *psGot = SHPReaderReadObject(reader.get(), i);
        // Both ways of reading must agree on refusal before their contents can be compared.
        ASSERT_EQ(psGot == nullptr, aWant[i] == nullptr);
        if (psGot != nullptr) {
            // A null result means the two objects agree; otherwise the text says what differs.
            const char *pszDiff = DiffObjects(aWant[i].get(), psGot);
            EXPECT_EQ(pszDiff, nullptr) << pszDiff;
        } else {
            EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_DAMAGED);
        }
    }
    // The batch must start zeroed: the first read then allocates its arrays, later reads reuse
    // them, and one SHPFreeBatch at the end releases them.
    SHPBatch b{};
    for (int i = 0; i < h->nRecords; i += nChunk) {
        // The last batch may be short: 40 records in chunks of 7 end with a batch of 5 that starts
        // at record 35.
        ASSERT_EQ(SHPReadBatch(reader.get(), i, nChunk, nFlags, &b), std::min(nChunk, h->nRecords - i));
        EXPECT_EQ(b.iFirst, i);
        int nDamaged = 0;
        for (int r = 0; r < b.nRecords; r++) {
            SCOPED_TRACE("record " + std::to_string(i + r));
            // Row r of the batch is record i + r of the file. A null expected object stands for a
            // record that must be marked damaged.
            const char *pszDiff = DiffBatchRecord(&b, r, aWant[i + r].get());
            EXPECT_EQ(pszDiff, nullptr) << pszDiff;
            nDamaged += aWant[i + r] == nullptr;
        }
        EXPECT_EQ(b.nDamaged, nDamaged);
        // The offset arrays have one entry more than there are records or parts. Record r spans
        // the vertices from entry r up to entry r + 1, and the last entry is the total.
        EXPECT_EQ(b.panRecordVertex[b.nRecords], b.nVertices);
        EXPECT_EQ(b.panRecordPart[b.nRecords], b.nParts);
        EXPECT_EQ(b.panPartVertex[b.nParts], b.nVertices);
    }
    SHPFreeBatch(&b);
}

TEST(ShapeReaders, AgreeWithReadObjectOnEveryType) {
    TempDir dir;
    const int aTypes[] = {SHPT_POINT,   SHPT_POINTZ,     SHPT_POINTM,     SHPT_MULTIPOINT, SHPT_MULTIPOINTZ,
                          SHPT_MULTIPOINTM, SHPT_ARC,    SHPT_POLYGON,    SHPT_ARCZ,       SHPT_POLYGONZ,
                          SHPT_ARCM,    SHPT_POLYGONM,   SHPT_MULTIPATCH};
    for (const int t : aTypes) {
        SCOPED_TRACE(SHPTypeName(t));
        const std::string sBase = dir / ("layer" + std::to_string(t));
        WriteTestLayer(sBase, t, 40);
        SHPHandle h = SHPOpen(sBase.c_str(), "rb");
        ASSERT_NE(h, nullptr);
        // Three chunkings: the whole layer at once, an uneven size that leaves a short last batch,
        // and single records without optional arrays.
        ExpectReadersAgree(h, 40, SHPIO_BATCH_Z | SHPIO_BATCH_M | SHPIO_BATCH_BOUNDS);
        ExpectReadersAgree(h, 7, SHPIO_BATCH_TYPE_ZM);
        ExpectReadersAgree(h, 1, 0);
        SHPClose(h);
    }
}

TEST(ShapeReaders, TypeFlagsFillTheOrdinatesTheFileTypeCarries) {
    TempDir dir;
    // nContents is what the batch should report after the type flag is resolved against the file's
    // type. A multipatch yields Z but not M here, although SHPCreateObject does keep M for that
    // type.
    const struct {
        int t;
        int nContents;
    } aCases[] = {{SHPT_POLYGON, 0},
                  {SHPT_POLYGONM, SHPIO_BATCH_M},
                  {SHPT_POLYGONZ, SHPIO_BATCH_Z | SHPIO_BATCH_M},
                  {SHPT_MULTIPATCH, SHPIO_BATCH_Z}};
    for (const auto &c : aCases) {
        const std::string sBase = dir / ("layer" + std::to_string(c.t));
        WriteTestLayer(sBase, c.t, 3);
        SHPHandle h = SHPOpen(sBase.c_str(), "rb");
        ASSERT_NE(h, nullptr);
        ReaderPtr reader(SHPCreateReader(h));
        SHPBatch b{};
        ASSERT_EQ(SHPReadBatch(reader.get(), 0, 3, SHPIO_BATCH_TYPE_ZM, &b), 3);
        EXPECT_EQ(b.nContents, c.nContents) << SHPTypeName(c.t);
        // An ordinate the file type does not carry leaves its array null instead of filled with
        // zeros, so a caller has to look at nContents or the pointer first.
        EXPECT_EQ(b.padfZ != nullptr, (c.nContents & SHPIO_BATCH_Z) != 0);
        EXPECT_EQ(b.padfM != nullptr, (c.nContents & SHPIO_BATCH_M) != 0);
        EXPECT_EQ(b.padfBounds, nullptr);
        SHPFreeBatch(&b);
        reader.reset();
        SHPClose(h);
    }
}

// A polygon with nParts parts starting at the given vertices, over n
// vertices (x = k, y = 10 k), in its file form.
Contents PolygonRecord(std::vector<int> starts, int n, int nType = SHPT_POLYGON) {
    Contents c;
    // The stored box ends at n and 10n, one step beyond the last vertex: for n = 4 it says 4 and
    // 40 while the vertices end at 3 and 30. A box read from the record can thus be told from one
    // computed. No Z or M section is written, whatever nType is.
    c.Int(nType).Doubles({0, 0, double(n), 10.0 * n}).Int(static_cast<int>(starts.size())).Int(n);
    for (int s : starts)
        c.Int(s);
    for (int k = 0; k < n; k++)
        c.Double(k).Double(10.0 * k);
    return c;
}

TEST(ShapeReaders, DamagedRecordsAreMarkedAndTheOthersKept) {
    TempDir dir;
    const std::string sBase = dir / "damaged";
    Contents point;
    point.Int(SHPT_POINT).Doubles({1.5, 2.5});
    // A part count of -1 must be refused before it is used as a size.
    Contents negativeParts;
    negativeParts.Int(SHPT_POLYGON).Doubles({0, 0, 1, 1}).Int(-1).Int(0);
    // Claims 50 vertices but holds a single coordinate pair, so the counts do not fit the record's
    // length.
    Contents pointsPastTheEnd;
    pointsPastTheEnd.Int(SHPT_POLYGON).Doubles({0, 0, 1, 1}).Int(1).Int(50).Int(0).Doubles({1, 2});
    // Code 2 is no known shape type. Such a record is not damaged: it is accepted without
    // vertices.
    Contents unknownType;
    unknownType.Int(2).Doubles({9, 9});
    Contents null;
    null.Int(SHPT_NULL);
    // Holds x and then ends where y should follow.
    Contents shortPoint;
    shortPoint.Int(SHPT_POINT).Double(3);
    // Good and bad records alternate, so that a bad one is followed by others that must still come
    // out right. Record 2 is refused for its part starts, which fall from 3 back to 1.
    fixture::WritePair(sBase, SHPT_POLYGON,
                       {PolygonRecord({0}, 4).bytes(), negativeParts.bytes(), PolygonRecord({0, 3, 1}, 5).bytes(),
                        pointsPastTheEnd.bytes(), unknownType.bytes(), null.bytes(), shortPoint.bytes(),
                        point.bytes(), PolygonRecord({0, 2}, 6).bytes()});
    // One more index entry, pointing past the end of the .shp.
    testutil::Bytes shx = testutil::ReadFile(sBase + ".shx");
    // Index entries count in 16-bit words. The added entry starts 2 words before the end of the
    // .shp and claims 10 words of content, so it runs past the end.
    const size_t nShpWords = testutil::ReadFile(sBase + ".shp").size() / 2;
    shx.resize(shx.size() + 8);
    testutil::PutBE32(shx, shx.size() - 8, static_cast<uint32_t>(nShpWords - 2));
    testutil::PutBE32(shx, shx.size() - 4, 10);
    // The header's length must grow with the file, or the tenth entry would not be counted as a
    // record.
    testutil::PutBE32(shx, 24, static_cast<uint32_t>(shx.size() / 2));
    testutil::WriteFile(sBase + ".shx", shx);

    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->nRecords, 10);
    const std::vector<ObjectPtr> aWant = ReadAllObjects(h);
    // Records 1, 2, 3, 6 and 9 are refused. The unknown type at 4 and the null shape at 5 are not.
    const bool abRefused[10] = {false, true, true, true, false, false, true, false, false, true};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(aWant[i] == nullptr, abRefused[i]) << "record " << i;
    ExpectReadersAgree(h, 10, SHPIO_BATCH_Z | SHPIO_BATCH_M | SHPIO_BATCH_BOUNDS);
    ExpectReadersAgree(h, 3, 0);

    ReaderPtr reader(SHPCreateReader(h));
    SHPBatch b{};
    ASSERT_EQ(SHPReadBatch(reader.get(), 0, 10, 0, &b), 10);
    EXPECT_EQ(b.nDamaged, 5);
    EXPECT_EQ(b.panShapeType[4], 2); // an unknown type is kept, without vertices
    EXPECT_EQ(b.pabyDamaged[4], 0);
    // Just the two polygons and the point contribute vertices. Damaged records take no room, so
    // the point of record 7 directly follows the four vertices of record 0, at index 4.
    EXPECT_EQ(b.nVertices, 4 + 1 + 6);
    EXPECT_EQ(b.padfX[4], 1.5);
    SHPFreeBatch(&b);
    reader.reset();
    SHPClose(h);
}

TEST(ShapeReaders, BatchPartsCoverTheirRecordFromItsFirstVertex) {
    TempDir dir;
    const std::string sBase = dir / "parts";
    // The second polygon's first part starts at vertex 2, which leaves its vertices 0 and 1 in no
    // part.
    fixture::WritePair(sBase, SHPT_POLYGON, {PolygonRecord({0, 2}, 4).bytes(), PolygonRecord({2, 3}, 5).bytes()});
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ObjectPtr second(SHPReadObject(h, 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->panPartStart[0], 2); // the stored start
    ReaderPtr reader(SHPCreateReader(h));
    SHPBatch b{};
    ASSERT_EQ(SHPReadBatch(reader.get(), 0, 2, 0, &b), 2);
    // Part offsets count through the whole batch. Record 1 begins at vertex 4, and its first part
    // is moved there from 4 + 2 = 6, so that no vertex is left out. Its second part keeps its
    // start, 4 + 3 = 7, and 9 closes the list.
    const std::vector<int64_t> anWant = {0, 2, 4, 7, 9};
    EXPECT_EQ(std::vector<int64_t>(b.panPartVertex, b.panPartVertex + 5), anWant);
    EXPECT_EQ(std::vector<int64_t>(b.panRecordPart, b.panRecordPart + 3), (std::vector<int64_t>{0, 2, 4}));
    SHPFreeBatch(&b);
    reader.reset();
    SHPClose(h);
}

TEST(ShapeReaders, FixedArraysStopBeforeTheFirstRecordThatDoesNotFit) {
    TempDir dir;
    const std::string sBase = dir / "fixed";
    fixture::WritePair(sBase, SHPT_POLYGON,
                       {PolygonRecord({0}, 4).bytes(), PolygonRecord({0}, 4).bytes(), PolygonRecord({0}, 4).bytes()});
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(SHPCreateReader(h));
    // The filler -7 shows which elements a read left alone. Offset arrays are one longer than
    // their room (4 for 3 records, 9 for 8 parts), and bounds take four values per record.
    std::vector<int> types(3, -7), partTypes(8, -7);
    std::vector<unsigned char> damaged(3, 7);
    std::vector<int64_t> recordPart(4, -7), recordVertex(4, -7), partVertex(9, -7);
    std::vector<double> x(10, -7), y(10, -7), bounds(12, -7);
    SHPBatch b{};
    b.panShapeType = types.data();
    b.pabyDamaged = damaged.data();
    b.panRecordPart = recordPart.data();
    b.panRecordVertex = recordVertex.data();
    b.padfBounds = bounds.data();
    b.panPartVertex = partVertex.data();
    b.panPartType = partTypes.data();
    b.padfX = x.data();
    b.padfY = y.data();
    // The rooms tell the read how much it may fill. They count records, parts and vertices,
    // without the closing offset.
    b.nRecordRoom = 3;
    b.nPartRoom = 8;
    b.nVertexRoom = 10;
    const int nFlags = SHPIO_BATCH_FIXED | SHPIO_BATCH_BOUNDS;
    ASSERT_EQ(SHPReadBatch(reader.get(), 0, 3, nFlags, &b), 2); // 12 vertices do not fit 10
    EXPECT_EQ(b.nVertices, 8);
    // The closing offset 8 sits right after the two records that fit, and the fourth element is
    // not written.
    EXPECT_EQ(recordVertex, (std::vector<int64_t>{0, 4, 8, -7}));
    EXPECT_EQ(partVertex[2], 8);
    EXPECT_EQ(x[8], -7.0); // nothing of the third record
    EXPECT_EQ(b.padfX, x.data());
    // Element 2 of record 1's box is its largest x. The value is the stored 4, not the 3 of the
    // last vertex.
    EXPECT_EQ(bounds[4 + 2], 4.0);

    // Not even one record of 4 vertices fits now. That gives 0 records and not an error, so a
    // caller with fixed arrays must tell 0 from -1 and offer more room.
    b.nVertexRoom = 3;
    EXPECT_EQ(SHPReadBatch(reader.get(), 2, 1, nFlags, &b), 0);
    EXPECT_EQ(b.nRecords, 0);
    EXPECT_EQ(recordVertex[0], 0);

    // Without the fixed flag a null array would be allocated; with it, a missing array is an
    // argument error.
    b.padfY = nullptr; // an array the read fills, missing
    SHPIOClearLastError();
    EXPECT_EQ(SHPReadBatch(reader.get(), 0, 1, nFlags, &b), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    // There is no SHPFreeBatch in this test, because the arrays belong to the vectors above.
    reader.reset();
    SHPClose(h);
}

TEST(ShapeReaders, ReusedObjectKeepsItsArraysAndZeroesWhatARecordLacks) {
    TempDir dir;
    const std::string sBase = dir / "mixed";
    Contents pointZ;
    // The four doubles are x, y, z and m.
    pointZ.Int(SHPT_POINTZ).Doubles({1, 2, 3, 4});
    Contents point;
    point.Int(SHPT_POINT).Doubles({5, 6});
    fixture::WritePair(sBase, SHPT_POINTZ,
                       {PolygonRecord({0, 10}, 30, SHPT_POLYGONZ).bytes(), pointZ.bytes(), point.bytes()});
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(SHPCreateReader(h));
    // A PolygonZ record of this layout has no room for its Z section: refused.
    EXPECT_EQ(SHPReaderReadObject(reader.get(), 0), nullptr);
    const SHPObject *ps = SHPReaderReadObject(reader.get(), 1);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->padfZ[0], 3.0);
    EXPECT_EQ(ps->padfM[0], 4.0);
    // Keeps the address of the array, to see later whether the next read reused it.
    const double *padfX = ps->padfX;
    ps = SHPReaderReadObject(reader.get(), 2);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->nSHPType, SHPT_POINT);
    EXPECT_EQ(ps->padfX[0], 5.0);
    // The record before left 3 and 4 in these places. A plain point has neither value, so both
    // must be cleared along with the Z extent.
    EXPECT_EQ(ps->padfZ[0], 0.0);
    EXPECT_EQ(ps->padfM[0], 0.0);
    EXPECT_EQ(ps->dfZMax, 0.0);
    EXPECT_EQ(ps->padfX, padfX); // no new arrays for a record that fits
    // A record refused leaves the object as it was.
    EXPECT_EQ(SHPReaderReadObject(reader.get(), 0), nullptr);
    // ps still points to the reader's own object, which goes on showing record 2 after the failed
    // read.
    EXPECT_EQ(ps->padfX[0], 5.0);
    EXPECT_EQ(ps->nShapeId, 2);
    reader.reset();
    SHPClose(h);
}

TEST(ShapeReaders, SeeWhatTheirUpdateHandleWrote) {
    TempDir dir;
    const std::string sBase = dir / "update";
    WriteTestLayer(sBase, SHPT_ARCZ, 5);
    SHPHandle h = SHPOpen(sBase.c_str(), "r+b");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(SHPCreateReader(h));
    // Reads record 1 before it is rewritten, so that a reader holding on to old bytes would be
    // caught by the second read.
    ASSERT_NE(SHPReaderReadObject(reader.get(), 1), nullptr);
    ObjectPtr replacement = TestShape(SHPT_ARCZ, 1); // as long as record 1: rewritten in place
    replacement->padfX[0] = 1234.5;
    ASSERT_EQ(SHPWriteObject(h, 1, replacement.get()), 1);
    ObjectPtr appended = TestShape(SHPT_ARCZ, 9);
    // The appended record gets number 5, and the agreement check below runs over it as well,
    // through the same handle.
    ASSERT_EQ(SHPWriteObject(h, -1, appended.get()), 5);
    const SHPObject *ps = SHPReaderReadObject(reader.get(), 1);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(ps->padfX[0], 1234.5);
    ExpectReadersAgree(h, 2, SHPIO_BATCH_TYPE_ZM);
    reader.reset();
    SHPClose(h);
}

TEST(ShapeReaders, AFileThatShrankMarksTheRecordsItLost) {
    TempDir dir;
    const std::string sBase = dir / "shrunk";
    WriteTestLayer(sBase, SHPT_POLYGON, 20);
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    // The cut comes after opening, so the handle still knows 20 records while the data ends 20
    // bytes into record 12.
    std::filesystem::resize_file(sBase + ".shp", static_cast<uintmax_t>(h->panRecOffset[12]) + 20);
    ReaderPtr reader(SHPCreateReader(h));
    EXPECT_NE(SHPReaderReadObject(reader.get(), 11), nullptr);
    EXPECT_EQ(SHPReaderReadObject(reader.get(), 12), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_DAMAGED);
    SHPBatch b{};
    // Records whose data is gone are still counted and marked, so the batch returns all 20. The
    // first marked one must be 12, with all after it marked too.
    ASSERT_EQ(SHPReadBatch(reader.get(), 0, 20, 0, &b), 20);
    int nFirstDamaged = -1;
    for (int r = 0; r < 20 && nFirstDamaged < 0; r++)
        if (b.pabyDamaged[r])
            nFirstDamaged = r;
    EXPECT_EQ(nFirstDamaged, 12);
    EXPECT_EQ(b.nDamaged, 20 - 12);
    SHPFreeBatch(&b);
    reader.reset();
    SHPClose(h);
}

TEST(ShapeReaders, RefuseWhatIsNoRecordOrNoBatch) {
    TempDir dir;
    const std::string sBase = dir / "layer";
    WriteTestLayer(sBase, SHPT_POINT, 3);
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ReaderPtr reader(SHPCreateReader(h));
    SHPBatch b{};
    EXPECT_EQ(SHPCreateReader(nullptr), nullptr);
    EXPECT_EQ(SHPReaderReadObject(nullptr, 0), nullptr);
    const struct {
        // A batch may start at 3, the record count, but not at 4, even when no records are asked
        // for. The last row passes no batch at all.
        int iFirst;
        int nCount;
        int nFlags;
        bool bBatch;
    } aBad[] = {{-1, 1, 0, true}, {4, 0, 0, true}, {0, -1, 0, true}, {0, 1, 0x100, true}, {0, 1, 0, false}};
    for (const auto &c : aBad) {
        SHPIOClearLastError();
        EXPECT_EQ(SHPReadBatch(reader.get(), c.iFirst, c.nCount, c.nFlags, c.bBatch ? &b : nullptr), -1);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    // A single read at 3 is an argument error, whereas a batch that starts there just comes back
    // empty.
    for (const int i : {-1, 3}) {
        SHPIOClearLastError();
        EXPECT_EQ(SHPReaderReadObject(reader.get(), i), nullptr);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    EXPECT_EQ(SHPReadBatch(reader.get(), 3, 5, 0, &b), 0); // the end of the file: nothing left
    // A count that reaches past the end is cut: from record 1 of 3, two are left.
    EXPECT_EQ(SHPReadBatch(reader.get(), 1, 100, 0, &b), 2);
    SHPFreeBatch(&b);
    SHPFreeBatch(nullptr);
    SHPDestroyReader(nullptr);
    reader.reset();
    SHPClose(h);
}

TEST(ShapeReaders, ABatchEndsWhereTheIndexEnds) {
    TempDir dir;
    const std::string sBase = dir / "short";
    fixture::WritePair(sBase, SHPT_POLYGON, {PolygonRecord({0}, 4).bytes(), PolygonRecord({0}, 5).bytes()});
    testutil::Bytes shx = testutil::ReadFile(sBase + ".shx");
    // The length in words is 50 for the header plus 4 per index entry, although just two entries
    // follow.
    testutil::PutBE32(shx, 24, 50 + 4 * 200000000u); // claims 200 million records
    testutil::WriteFile(sBase + ".shx", shx);
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    // Opening takes the header at its word, so the record count cannot be used to judge how much
    // data there is.
    ASSERT_EQ(h->nRecords, 200000000);
    ReaderPtr reader(SHPCreateReader(h));
    SHPBatch b{};
    // The batch stops after the two real entries and does not mark the other claimed records as
    // damaged.
    EXPECT_EQ(SHPReadBatch(reader.get(), 0, h->nRecords, 0, &b), 2);
    EXPECT_LE(b.nRecordRoom, 2); // no room for what the file does not hold
    // Record 2 lies within the claimed count, so a batch there is empty and not an argument error.
    // For the same reason the single read below reports damage.
    EXPECT_EQ(SHPReadBatch(reader.get(), 2, h->nRecords, 0, &b), 0);
    EXPECT_EQ(SHPReaderReadObject(reader.get(), 2), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_DAMAGED);
    SHPFreeBatch(&b);
    reader.reset();
    SHPClose(h);
}

TEST(ShapeReaders, ReadAHandleWithoutADescriptor) {
    TempDir dir;
    const std::string sBase = dir / "layer";
    WriteTestLayer(sBase, SHPT_POLYGONZ, 30);
    // Both buffers are declared before the handle is opened and live past SHPClose, so they are
    // valid for as long as the handle may read from them.
    const testutil::Bytes shp = testutil::ReadFile(sBase + ".shp");
    const testutil::Bytes shx = testutil::ReadFile(sBase + ".shx");
    SHPHandle h = SHPOpenMemory("layer", shp.data(), shp.size(), shx.data(), shx.size());
    ASSERT_NE(h, nullptr);
    // The same comparisons as for files on disk must hold when the records come from memory, both
    // in one batch and in chunks of 4 that end with a short one of 2.
    ExpectReadersAgree(h, 30, SHPIO_BATCH_Z | SHPIO_BATCH_M | SHPIO_BATCH_BOUNDS);
    ExpectReadersAgree(h, 4, 0);
    SHPClose(h);
}

} // namespace
