// Spatial queries: record extents read from record headers, the index
// searched against a brute-force scan of those extents, and the geometry
// test for candidates.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shp_fixture.h"
#include "shpio.h"
#include "spatial/spatial.h"
#include "test_util.h"

namespace {

using fixture::Contents;
using testutil::Bytes;
using testutil::TempDir;

// Used for queries that take in the whole plane or a full line across it, and for a record whose
// extent has no left end.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lets a unique_ptr close the file at the end of a scope. The tests rely on this to finish writing
// a file before they open it again for reading.
struct ShpCloser {
    void operator()(SHPHandle h) const { SHPClose(h); }
};
// An index is owned apart from the handle it was made from, so either can be released first.
struct IndexDestroyer {
    void operator()(SHPSpatialIndex *p) const { SHPDestroySpatialIndex(p); }
};
struct ObjectDestroyer {
    void operator()(SHPObject *p) const { SHPDestroyObject(p); }
};
using ShpPtr = std::unique_ptr<SHPFile, ShpCloser>;
using IndexPtr = std::unique_ptr<SHPSpatialIndex, IndexDestroyer>;
using ObjectPtr = std::unique_ptr<SHPObject, ObjectDestroyer>;

// A closed box: its edges belong to it. Equal minimum and maximum make it a line or a point, and
// infinite sides are allowed.
struct Box {
    double xmin, ymin, xmax, ymax;
};

// Write a shape of nType and return whether it went.
bool Write(SHPHandle h, int nType, const std::vector<double> &x, const std::vector<double> &y,
           std::vector<int> starts = {}) {
    // Z rises from 10 and M falls from -5, so the two ranges cannot be mistaken for each other:
    // four vertices give Z 10 to 13 and M -8 to -5, with the smallest M at the last vertex.
    std::vector<double> z(x.size()), m(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        z[i] = 10.0 + static_cast<double>(i);
        m[i] = -5.0 - static_cast<double>(i);
    }
    ObjectPtr o(SHPCreateObject(nType, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                                static_cast<int>(x.size()), x.data(), y.data(), z.data(), m.data()));
    // The -1 appends a new record, so records are numbered in the order they are written. A shape
    // that could not be created counts as a failed write.
    return o && SHPWriteObject(h, -1, o.get()) >= 0;
}

// One closed clockwise ring, given without a part list. A box without width or height still gives
// five vertices.
bool WriteRectangle(SHPHandle h, int nType, const Box &b) {
    return Write(h, nType, {b.xmin, b.xmin, b.xmax, b.xmax, b.xmin}, {b.ymin, b.ymax, b.ymax, b.ymin, b.ymin});
}

// A null shape takes up a record number but has no extent, so later records keep their place and
// this one must never be found.
bool WriteNull(SHPHandle h) {
    ObjectPtr o(SHPCreateObject(SHPT_NULL, -1, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    return o && SHPWriteObject(h, -1, o.get()) >= 0;
}

// Every record's extent as SHPReadExtents gives it (nullopt: none).
std::vector<std::optional<Box>> AllExtents(SHPHandle h) {
    std::vector<std::optional<Box>> extents;
    // Each record adds exactly one entry, so a position in the result is the record number.
    // Records without an extent and damaged ones both become nullopt, as neither can match a
    // query.
    for (int i = 0; i < h->nRecords; i++) {
        // SHPReadExtents writes four values to each array, in the order X, Y, Z, M, although only
        // X and Y are kept here.
        double adfMin[4], adfMax[4];
        if (SHPReadExtents(h, i, adfMin, adfMax) == 1)
            extents.push_back(Box{adfMin[0], adfMin[1], adfMax[0], adfMax[1]});
        else
            extents.emplace_back();
    }
    return extents;
}

// The answer without an index: every record's extent tested.
std::vector<int> BruteForce(const std::vector<std::optional<Box>> &extents, const Box &q) {
    std::vector<int> found;
    for (size_t i = 0; i < extents.size(); i++) {
        const std::optional<Box> &e = extents[i];
        // The comparisons include equality, so touching counts: an extent ending at x = 5 matches
        // a box starting at x = 5. Records are visited in order, which leaves the result
        // ascending.
        if (e && e->xmin <= q.xmax && q.xmin <= e->xmax && e->ymin <= q.ymax && q.ymin <= e->ymax)
            found.push_back(static_cast<int>(i));
    }
    return found;
}

// Wraps a search that must succeed. The numbers are kept in the order the index gives them, so
// comparing with BruteForce checks that they are ascending as well as complete.
std::vector<int> Search(const SHPSpatialIndex *psIndex, const Box &q) {
    const double adfMin[2] = {q.xmin, q.ymin}, adfMax[2] = {q.xmax, q.ymax};
    int n = -1;
    int *pan = SHPSearchSpatialIndex(psIndex, adfMin, adfMax, &n);
    // Null stands for failure only; a search that finds nothing must still return an array, with a
    // count of 0.
    EXPECT_NE(pan, nullptr) << SHPIOGetLastErrorMessage();
    // If the search failed, the length is taken as 0, so the unset count of -1 is not used as a
    // range.
    std::vector<int> found(pan, pan + (pan ? n : 0));
    // The array belongs to the caller and is released with free, not delete.
    std::free(pan);
    return found;
}

// ---------------------------------------------------------------------------
// Record extents

// Every type the writer knows: the extents from the header equal those the
// shape reader gives (the point itself for points, Z and M ranges from
// their sections).
TEST(SHPReadExtents, EqualTheShapeReadersExtentsForEveryType) {
    TempDir dir;
    const int anTypes[] = {SHPT_POINT,      SHPT_POINTZ, SHPT_POINTM,   SHPT_MULTIPOINT, SHPT_MULTIPOINTZ,
                           SHPT_MULTIPOINTM, SHPT_ARC,    SHPT_ARCZ,     SHPT_ARCM,       SHPT_POLYGON,
                           SHPT_POLYGONZ,   SHPT_POLYGONM, SHPT_MULTIPATCH};
    for (int t : anTypes) {
        SCOPED_TRACE(SHPTypeName(t));
        const std::string base = dir / ("t" + std::to_string(t));
        {
            ShpPtr h(SHPCreate(base.c_str(), t));
            ASSERT_TRUE(h);
            // Point types hold a single coordinate pair. The other types get four vertices with
            // parts starting at 0 and 2, whose extent is -2 to 4 in X and 0 to 7 in Y, with
            // neither X limit at the first vertex.
            const bool bPoint = t == SHPT_POINT || t == SHPT_POINTZ || t == SHPT_POINTM;
            ASSERT_TRUE(bPoint ? Write(h.get(), t, {3.5}, {-2.25})
                               : Write(h.get(), t, {1, 4, -2, 1}, {0, 7, 3, 0}, {0, 2}));
            // Record 1, for the check below that a record without extent is told apart from a
            // failure.
            ASSERT_TRUE(WriteNull(h.get()));
        }
        ShpPtr h(SHPOpen(base.c_str(), "rb"));
        ASSERT_TRUE(h);
        ObjectPtr o(SHPReadObject(h.get(), 0));
        ASSERT_TRUE(o);
        double adfMin[4], adfMax[4];
        ASSERT_EQ(SHPReadExtents(h.get(), 0, adfMin, adfMax), 1) << SHPIOGetLastErrorMessage();
        // The shape reader's values serve as the expected ones, so the test demands that both ways
        // of reading a record agree, even for types without Z or M.
        const double adfWantMin[4] = {o->dfXMin, o->dfYMin, o->dfZMin, o->dfMMin};
        const double adfWantMax[4] = {o->dfXMax, o->dfYMax, o->dfZMax, o->dfMMax};
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(adfMin[k], adfWantMin[k]) << k;
            EXPECT_EQ(adfMax[k], adfWantMax[k]) << k;
        }
        // A record without extent also resets the outputs: the maximum X left there by record 0,
        // 3.5 or 4, has to become 0.
        EXPECT_EQ(SHPReadExtents(h.get(), 1, adfMin, adfMax), 0);
        EXPECT_EQ(adfMax[0], 0.0);
        // Outputs may be left out.
        EXPECT_EQ(SHPReadExtents(h.get(), 0, nullptr, nullptr), 1);
    }
}

// Records crafted byte by byte: what has no extent gives 0, what is
// damaged gives -1 and says so.
TEST(SHPReadExtents, RefusesDamagedRecordsAndKnowsRecordsWithoutExtent) {
    // nWant is the result of SHPReadExtents: 1 for an extent, 0 for a record that has none, -1 for
    // a damaged one.
    struct Case {
        const char *pszName;
        int nType;
        Bytes contents;
        int nWant;
    };
    const Box b{1, 2, 3, 4};
    // Appends the four limits in the order the format stores them, minimum X and Y, then maximum X
    // and Y. The point (1, 2) used in the records lies on a corner of this box.
    auto box = [&](Contents c) { return c.Doubles({b.xmin, b.ymin, b.xmax, b.ymax}); };
    // The sound polygon takes 64 bytes: type 4, box 32, two counts 8, one part start 4 and one
    // point 16. The row with points past the length has the same 64 bytes but claims two points,
    // which need 80. NaN is treated by place: a point of NaN merely has no extent, while NaN in a
    // stored box is damage.
    const Case aCases[] = {
        {"null shape", SHPT_POLYGON, Contents().Int(SHPT_NULL).bytes(), 0},
        {"unknown type", SHPT_POLYGON, Contents().Int(2).Doubles({1, 2}).bytes(), 0},
        {"polygon without points", SHPT_POLYGON, box(Contents().Int(SHPT_POLYGON)).Int(0).Int(0).bytes(), 0},
        {"multipoint without points", SHPT_MULTIPOINT, box(Contents().Int(SHPT_MULTIPOINT)).Int(0).bytes(), 0},
        {"point of NaN", SHPT_POINT, Contents().Int(SHPT_POINT).Doubles({kNaN, 1}).bytes(), 0},
        {"sound polygon", SHPT_POLYGON,
         box(Contents().Int(SHPT_POLYGON)).Int(1).Int(1).Int(0).Doubles({1, 2}).bytes(), 1},
        {"type alone", SHPT_POLYGON, Contents().Int(SHPT_POLYGON).bytes(), -1},
        {"pointz without z", SHPT_POINTZ, Contents().Int(SHPT_POINTZ).Doubles({1, 2}).bytes(), -1},
        {"negative point count", SHPT_POLYGON, box(Contents().Int(SHPT_POLYGON)).Int(1).Int(-1).Int(0).bytes(), -1},
        {"points past the length", SHPT_POLYGON,
         box(Contents().Int(SHPT_POLYGON)).Int(1).Int(2).Int(0).Doubles({1, 2}).bytes(), -1},
        {"z section past the length", SHPT_MULTIPOINTZ,
         box(Contents().Int(SHPT_MULTIPOINTZ)).Int(1).Doubles({1, 2}).bytes(), -1},
        {"NaN in the box", SHPT_MULTIPOINT,
         Contents().Int(SHPT_MULTIPOINT).Doubles({1, kNaN, 3, 4}).Int(1).Doubles({1, 2}).bytes(), -1},
        {"inverted box", SHPT_ARC,
         Contents().Int(SHPT_ARC).Doubles({3, 2, 1, 4}).Int(1).Int(1).Int(0).Doubles({1, 2}).bytes(), -1},
    };
    TempDir dir;
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        const std::string base = dir / "crafted";
        fixture::WritePair(base, c.nType, {c.contents});
        ShpPtr h(SHPOpen(base.c_str(), "rb"));
        ASSERT_TRUE(h);
        // Results of 0 and 1 must leave the error state at SHPIO_OK, which can only be checked if
        // nothing remains from earlier calls.
        SHPIOClearLastError();
        double adfMin[4], adfMax[4];
        EXPECT_EQ(SHPReadExtents(h.get(), 0, adfMin, adfMax), c.nWant);
        EXPECT_EQ(SHPIOGetLastError(), c.nWant < 0 ? SHPIO_ERR_DAMAGED : SHPIO_OK) << SHPIOGetLastErrorMessage();
        if (c.nWant == 1) {
            EXPECT_EQ(adfMin[0], b.xmin);
            EXPECT_EQ(adfMax[1], b.ymax);
        }
        // The index agrees: a damaged record is listed, the rest never match.
        IndexPtr idx(SHPCreateSpatialIndex(h.get()));
        ASSERT_TRUE(idx);
        int nEntries = -1, nUnreadable = -1;
        // Starting from -1 shows that the counts are really written. Outputs that are not wanted
        // are passed as null.
        SHPGetSpatialIndexInfo(idx.get(), nullptr, &nEntries, nullptr, nullptr, nullptr, nullptr);
        SHPGetSpatialIndexUnreadable(idx.get(), &nUnreadable);
        EXPECT_EQ(nEntries, c.nWant == 1 ? 1 : 0);
        EXPECT_EQ(nUnreadable, c.nWant < 0 ? 1 : 0);
        // A box over the whole plane matches anything the index holds, so an empty answer proves
        // that the record was not entered.
        EXPECT_EQ(Search(idx.get(), Box{-kInf, -kInf, kInf, kInf}).size(), c.nWant == 1 ? 1u : 0u);
    }
}

TEST(SHPReadExtents, RefusesRecordsItCannotReach) {
    TempDir dir;
    const std::string base = dir / "pts";
    fixture::WritePair(base, SHPT_POINT, {Contents().Int(SHPT_POINT).Doubles({1, 2}).bytes()});
    Bytes shx = testutil::ReadFile(base + ".shx");
    // The first index entry follows the 100-byte header and begins with the record's offset,
    // counted in 16-bit words. 4000 words are byte 8000, while the .shp ends at 128: header 100,
    // record header 8, contents 20.
    testutil::PutBE32(shx, 100, 4000); // the record's offset: far past the end
    testutil::WriteFile(base + ".shx", shx);
    ShpPtr h(SHPOpen(base.c_str(), "rb"));
    ASSERT_TRUE(h);
    EXPECT_EQ(SHPReadExtents(h.get(), 0, nullptr, nullptr), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_DAMAGED);
    // The file has one record, so 1 is the first number past the end. That is the caller's mistake
    // and reported as a bad argument, unlike the damaged offset of record 0.
    EXPECT_EQ(SHPReadExtents(h.get(), 1, nullptr, nullptr), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(SHPReadExtents(h.get(), -1, nullptr, nullptr), -1);
    EXPECT_EQ(SHPReadExtents(nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

// ---------------------------------------------------------------------------
// The index against a brute-force scan

// Layers with what makes trees go wrong: sizes at the node boundaries, many
// records on one spot, records that share edges, huge and infinite extents,
// nulls and empty shapes among the rest.
struct LayerCase {
    const char *pszName;
    int nType;
    int nRecords;
};

// 16 and 256, which is 16 squared, are each followed by a layer with one record more, so that a
// full node and the first overflow are both met. The empty layer checks that an index over nothing
// can be made and searched.
const LayerCase kLayers[] = {
    {"empty", SHPT_POINT, 0},        {"one", SHPT_POINT, 1},          {"sixteen", SHPT_POINT, 16},
    {"seventeen", SHPT_POINT, 17},   {"256", SHPT_POINT, 256},        {"257", SHPT_POINT, 257},
    {"points", SHPT_POINT, 6000},    {"one spot", SHPT_MULTIPOINT, 700}, {"polygons", SHPT_POLYGON, 4000},
};

// Coordinates on a half-unit grid, so that records share edges and corners.
double Grid(std::mt19937_64 &rng, int nCells) {
    // Draws a whole number from 0 to 2 * nCells and halves it: 100 cells give 0, 0.5, up to 100.
    // Halves are exact in binary, so coordinates meant to coincide compare equal.
    return 0.5 * static_cast<double>(std::uniform_int_distribution<int>(0, 2 * nCells)(rng));
}

// Writes a layer and collects in edges the boxes it used, for QueryBoxes to aim at. These boxes
// are not the expected answer, and since null shapes add none, their positions are not record
// numbers.
void WriteCase(const std::string &base, const LayerCase &c, std::vector<Box> &edges) {
    // The seed depends only on the layer's size and type, so a failure can be repeated.
    std::mt19937_64 rng(static_cast<uint64_t>(c.nRecords) * 7919 + static_cast<uint64_t>(c.nType));
    ShpPtr h(SHPCreate(base.c_str(), c.nType));
    ASSERT_TRUE(h);
    for (int i = 0; i < c.nRecords; i++) {
        // Works as a percentage: 0 to 2 gives a null shape in any layer, and the types below use
        // further values for their rare shapes.
        const int nKind = std::uniform_int_distribution<int>(0, 99)(rng);
        if (nKind < 3) {
            ASSERT_TRUE(WriteNull(h.get()));
            continue;
        }
        if (c.nType == SHPT_POINT) {
            const double x = Grid(rng, 100), y = Grid(rng, 100);
            ASSERT_TRUE(Write(h.get(), c.nType, {x}, {y}));
            edges.push_back({x, y, x, y});
        } else if (c.nType == SHPT_MULTIPOINT) {
            // Values 3 to 5 write a multipoint without points, which has no extent. The others put
            // the same two points in each record, so hundreds of extents are identical and the
            // tree cannot separate them.
            ASSERT_TRUE(nKind < 6 ? Write(h.get(), c.nType, {}, {}) : Write(h.get(), c.nType, {5, 5.5}, {7, 7}));
            edges.push_back({5, 7, 5.5, 7});
        } else {
            Box b{Grid(rng, 200) - 50, Grid(rng, 200) - 50, 0, 0};
            // About two polygons in a hundred are 300 wide and span the layer. The rest are 0 to 6
            // wide in half steps, so extents without width occur too.
            const double w = nKind < 5 ? 300 : Grid(rng, 6);
            b.xmax = b.xmin + w;
            b.ymax = b.ymin + Grid(rng, 6);
            // One polygon in a hundred reaches from minus infinity to 1e300, which puts values
            // into the tree whose width or centre is not finite.
            if (nKind == 99)
                b = Box{-kInf, 0, 1e300, 1};
            ASSERT_TRUE(WriteRectangle(h.get(), c.nType, b));
            edges.push_back(b);
        }
    }
}

// Random boxes, boxes on records' edges and corners, points and lines, and
// boxes beside or around the whole layer.
std::vector<Box> QueryBoxes(const std::vector<Box> &edges, int nCount) {
    std::mt19937_64 rng(12345);
    // These six fixed boxes come first and count towards nCount: the whole plane, one far off on
    // either side, an endless horizontal and an endless vertical line, and the point at the
    // origin.
    std::vector<Box> boxes = {{-kInf, -kInf, kInf, kInf}, {1e6, 1e6, 2e6, 2e6},     {-1e9, -1e9, -1e8, -1e8},
                              {-kInf, 50, kInf, 50},      {50, -kInf, 50, kInf},    {0, 0, 0, 0}};
    auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    while (static_cast<int>(boxes.size()) < nCount) {
        // The kind follows from the number of boxes so far, so the kinds take turns: box 6 is of
        // kind 0, box 7 of kind 1.
        const int nKind = static_cast<int>(boxes.size()) % 6;
        // An empty layer has no record to aim at, and the size minus one used below would wrap
        // round to a huge index, so it gets random boxes only.
        if (nKind == 0 || edges.empty()) {
            // Corners range from -60 to 160, a little beyond the -50 to 150 in which the polygons'
            // lower left corners lie.
            const double x = Grid(rng, 220) - 60, y = Grid(rng, 220) - 60;
            boxes.push_back({x, y, x + u(0, 40), y + u(0, 40)});
            continue;
        }
        const Box &e = edges[std::uniform_int_distribution<size_t>(0, edges.size() - 1)(rng)];
        const double d = u(0, 3);
        switch (nKind) {
        case 1: // meeting a record's right edge from outside
            // The box shares only the line x = e.xmax with the record and must still find it, as
            // the comparisons include equality.
            boxes.push_back({e.xmax, e.ymin - d, e.xmax + d, e.ymin + d});
            break;
        case 2: // just missing it
            // Starts at the next double after the record's right edge, the smallest possible gap.
            // The max keeps the box valid when adding d is not enough to get past that start: at
            // 1e300 an addition of up to 3 changes nothing.
            boxes.push_back({std::nextafter(e.xmax, kInf), e.ymin, std::max(std::nextafter(e.xmax, kInf), e.xmax + d),
                             e.ymax});
            break;
        case 3: // the record's corner as a point
            boxes.push_back({e.xmin, e.ymin, e.xmin, e.ymin});
            break;
        case 4: // a horizontal line through the record's top edge
            boxes.push_back({e.xmin - d, e.ymax, e.xmax + d, e.ymax});
            break;
        default: // the record's own box, and one a little smaller
            boxes.push_back(d < 1.5 ? e : Box{e.xmin + 0.25, e.ymin + 0.25, e.xmax - 0.25, e.ymax - 0.25});
            // Shrinking by 0.25 on each side turns small records inside out: a point at x = 5
            // would run from 5.25 to 4.75. The search refuses such a box, so the record's own box
            // is used instead.
            if (boxes.back().xmin > boxes.back().xmax || boxes.back().ymin > boxes.back().ymax)
                boxes.back() = e;
            break;
        }
    }
    return boxes;
}

TEST(SHPSearchSpatialIndex, AnswersAsABruteForceScanDoes) {
    TempDir dir;
    for (const LayerCase &c : kLayers) {
        SCOPED_TRACE(c.pszName);
        const std::string base = dir / "layer";
        std::vector<Box> edges;
        WriteCase(base, c, edges);
        ShpPtr h(SHPOpen(base.c_str(), "rb"));
        ASSERT_TRUE(h);
        IndexPtr idx(SHPCreateSpatialIndex(h.get()));
        ASSERT_TRUE(idx) << SHPIOGetLastErrorMessage();
        int nRecords = -1;
        SHPGetSpatialIndexInfo(idx.get(), &nRecords, nullptr, nullptr, nullptr, nullptr, nullptr);
        // Null and empty shapes are included in this count, although they can never be found.
        EXPECT_EQ(nRecords, c.nRecords);
        // The expected extents are read back from the file, not taken from edges, so the scan
        // works on what the records really hold.
        const std::vector<std::optional<Box>> extents = AllExtents(h.get());
        for (const Box &q : QueryBoxes(edges, 2500)) {
            const std::vector<int> want = BruteForce(extents, q);
            const std::vector<int> got = Search(idx.get(), q);
            // Stops at the first difference and prints the box. Both lists have to be equal in
            // order as well as content.
            ASSERT_EQ(got, want) << "box " << q.xmin << "," << q.ymin << " - " << q.xmax << "," << q.ymax;
        }
    }
}

TEST(SHPSearchSpatialIndex, RefusesWhatIsNoBox) {
    TempDir dir;
    const std::string base = dir / "one";
    {
        ShpPtr h(SHPCreate(base.c_str(), SHPT_POINT));
        ASSERT_TRUE(Write(h.get(), SHPT_POINT, {1}, {1}));
    }
    ShpPtr h(SHPOpen(base.c_str(), "rb"));
    IndexPtr idx(SHPCreateSpatialIndex(h.get()));
    ASSERT_TRUE(idx);
    // NaN in a minimum, NaN in a maximum, then minimum above maximum in X and in Y. A NaN makes
    // ordinary comparisons false, so it needs its own rows.
    const double aBad[][4] = {{kNaN, 0, 1, 1}, {0, 0, 1, kNaN}, {2, 0, 1, 1}, {0, 2, 1, 1}};
    for (const auto &b : aBad) {
        // The 7 shows that a refused search sets the count to 0 itself and does not leave the
        // caller's value.
        int n = 7;
        const double adfMin[2] = {b[0], b[1]}, adfMax[2] = {b[2], b[3]};
        EXPECT_EQ(SHPSearchSpatialIndex(idx.get(), adfMin, adfMax, &n), nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    }
    const double adfMin[2] = {0, 0}, adfMax[2] = {1, 1};
    int n = 0;
    EXPECT_EQ(SHPSearchSpatialIndex(nullptr, adfMin, adfMax, &n), nullptr);
    EXPECT_EQ(SHPSearchSpatialIndex(idx.get(), adfMin, adfMax, nullptr), nullptr);
    EXPECT_EQ(SHPCreateSpatialIndex(nullptr), nullptr);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
}

// The index holds what it found when it was made, and nothing of the
// handle: it answers after the handle is closed, and takes little room.
TEST(SHPCreateSpatialIndex, OutlivesItsHandleInLittleMemory) {
    TempDir dir;
    const std::string base = dir / "many";
    constexpr int kRecords = 100000;
    {
        ShpPtr h(SHPCreate(base.c_str(), SHPT_POINT));
        // Lays the records out in rows of 317, so record i is at x = i % 317, y = i / 317 and the
        // point (x, y) is record 317 * y + x.
        for (int i = 0; i < kRecords; i++)
            ASSERT_TRUE(Write(h.get(), SHPT_POINT, {static_cast<double>(i % 317)}, {static_cast<double>(i / 317)}));
    }
    ShpPtr h(SHPOpen(base.c_str(), "rb"));
    IndexPtr idx(SHPCreateSpatialIndex(h.get()));
    ASSERT_TRUE(idx);
    // Closes the file before the first question to the index, so anything the index still needed
    // from the handle would be gone.
    h.reset();
    size_t nBytes = 0;
    double adfMin[4], adfMax[4];
    int bFromFile = -1;
    SHPGetSpatialIndexInfo(idx.get(), nullptr, nullptr, adfMin, adfMax, &nBytes, &bFromFile);
    // The limit is 39 bytes a record, 3,900,000 in all. For comparison, four doubles and an int
    // take 36 bytes.
    EXPECT_LE(nBytes, 39u * kRecords);
    EXPECT_EQ(bFromFile, 0);
    EXPECT_EQ(adfMax[0], 316.0);
    EXPECT_EQ(adfMin[1], 0.0);
    // A box without height over two neighbouring points of row 10, which are records 3180 and
    // 3181.
    const std::vector<int> found = Search(idx.get(), Box{10, 10, 11, 10});
    EXPECT_EQ(found, (std::vector<int>{10 * 317 + 10, 10 * 317 + 11}));
}

// The Hilbert keys of a grid's cells visit every cell once, each next to
// the one before: the order that keeps the tree's nodes small.
TEST(SpatialIndexOrder, HilbertKeysWalkTheGridCellByCell) {
    constexpr int kSide = 64;
    std::vector<std::pair<uint32_t, int>> cells;
    // Spreads the 64 columns and rows over the 16-bit range of the key: 1024 apart, from 0 to
    // 64512.
    const uint32_t nStep = 65536 / kSide;
    for (int x = 0; x < kSide; x++)
        for (int y = 0; y < kSide; y++)
            cells.emplace_back(shpio::spatial::HilbertKey(static_cast<uint32_t>(x) * nStep,
                                                          static_cast<uint32_t>(y) * nStep, 16),
                               x * kSide + y);
    // Sorting by key puts the cells in the order the curve visits them. The second member, x * 64
    // + y, only serves to recover the cell.
    std::sort(cells.begin(), cells.end());
    for (size_t i = 1; i < cells.size(); i++) {
        // Equal keys would stand next to each other after the sort, so comparing neighbours is
        // enough to prove that the keys are distinct.
        ASSERT_NE(cells[i].first, cells[i - 1].first);
        // The cell number is split again by quotient and remainder: 130 is column 2, row 2. A sum
        // of 1 means the two cells share a side; a diagonal step would give 2, and a jump from the
        // top of one column to the bottom of the next 64.
        const int dx = cells[i].second / kSide - cells[i - 1].second / kSide;
        const int dy = cells[i].second % kSide - cells[i - 1].second % kSide;
        ASSERT_EQ(std::abs(dx) + std::abs(dy), 1) << i;
    }
}

// ---------------------------------------------------------------------------
// The geometry test

TEST(SHPObjectIntersectsBox, TellsGeometryFromExtent) {
    // An L-shaped polygon: its extent is [0,10]x[0,10], its area the two
    // arms along the axes; and a square with a square hole.
    const std::vector<double> lx = {0, 0, 2, 2, 10, 10, 0}, ly = {0, 10, 10, 2, 2, 0, 0};
    // With zero parts and no part list the vertices form a single ring, which spares the simple
    // shapes an array of starts.
    ObjectPtr l(SHPCreateObject(SHPT_POLYGON, -1, 0, nullptr, nullptr, 7, lx.data(), ly.data(), nullptr, nullptr));
    const std::vector<double> hx = {0, 0, 10, 10, 0, 3, 7, 7, 3, 3}, hy = {0, 10, 10, 0, 0, 3, 3, 7, 7, 3};
    // The outer ring has vertices 0 to 4 and runs clockwise; the hole begins at 5 and runs
    // counter-clockwise.
    const int anStarts[] = {0, 5};
    ObjectPtr holed(SHPCreateObject(SHPT_POLYGON, -1, 2, anStarts, nullptr, 10, hx.data(), hy.data(), nullptr, nullptr));
    // The line and the multipoint share these two vertices, so the box from 4 to 6 tells them
    // apart: the line passes through it, the points lie outside.
    const std::vector<double> ax = {0, 10}, ay = {0, 10};
    ObjectPtr line(SHPCreateObject(SHPT_ARC, -1, 0, nullptr, nullptr, 2, ax.data(), ay.data(), nullptr, nullptr));
    ObjectPtr points(
        SHPCreateObject(SHPT_MULTIPOINT, -1, 0, nullptr, nullptr, 2, ax.data(), ay.data(), nullptr, nullptr));
    struct Case {
        const char *pszName;
        // Borrowed from the pointers above, which outlive the table.
        const SHPObject *o;
        Box q;
        int nWant;
    };
    // Touching counts as meeting: the box with corner (5, 5) meets the diagonal in that one point.
    // The cases expecting 0 are those an extent test would get wrong, such as 5 to 9 in the L,
    // whose arms are only 2 wide, or the box with its nearest corner (6, 3) below the diagonal.
    const Case aCases[] = {
        {"L: box in the empty corner", l.get(), {5, 5, 9, 9}, 0},
        {"L: box on an arm", l.get(), {5, 1, 6, 1.5}, 1},
        {"L: box touching the inner corner", l.get(), {2, 2, 3, 3}, 1},
        {"L: box around all of it", l.get(), {-1, -1, 11, 11}, 1},
        {"L: point inside", l.get(), {1, 5, 1, 5}, 1},
        {"holed: box inside the hole", holed.get(), {4, 4, 6, 6}, 0},
        {"holed: box across the hole's edge", holed.get(), {6, 6, 8, 8}, 1},
        {"holed: box in the ring's area", holed.get(), {1, 1, 2, 2}, 1},
        {"line: crossing the box without a vertex in it", line.get(), {4, 4, 6, 6}, 1},
        {"line: box beside the diagonal", line.get(), {6, 0, 9, 3}, 0},
        {"line: box touching it at a corner", line.get(), {5, 0, 6, 5}, 1},
        {"multipoint: box between the points", points.get(), {4, 4, 6, 6}, 0},
        {"multipoint: a point on the box's edge", points.get(), {10, 3, 12, 10}, 1},
    };
    for (const Case &c : aCases) {
        const double adfMin[2] = {c.q.xmin, c.q.ymin}, adfMax[2] = {c.q.xmax, c.q.ymax};
        EXPECT_EQ(SHPObjectIntersectsBox(c.o, adfMin, adfMax), c.nWant) << c.pszName;
    }
    // Minimum X 1 lies above maximum X 0. The answer is -1, so that a refused box is not mistaken
    // for a miss, which is 0.
    const double adfMin[2] = {1, 1}, adfMax[2] = {0, 2};
    EXPECT_EQ(SHPObjectIntersectsBox(l.get(), adfMin, adfMax), -1);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    // Passing adfMax twice makes a valid box, the point (0, 2), so the missing object is the only
    // reason to refuse.
    EXPECT_EQ(SHPObjectIntersectsBox(nullptr, adfMax, adfMax), -1);
}

} // namespace
