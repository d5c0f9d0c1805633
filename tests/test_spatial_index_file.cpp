// The spatial index's file beside the layer: the bytes written, what a
// later open believes, and what it refuses: a file made from another state
// of the layer, or a damaged one.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shp_fixture.h"
#include "shpio.h"
#include "spatial/spatial.h"
#include "test_util.h"

namespace {

using fixture::Contents;
using testutil::Bytes;
using testutil::LE32;
using testutil::LEDouble;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

struct ShpCloser {
    void operator()(SHPHandle h) const { SHPClose(h); }
};
struct IndexDestroyer {
    void operator()(SHPSpatialIndex *p) const { SHPDestroySpatialIndex(p); }
};
using ShpPtr = std::unique_ptr<SHPFile, ShpCloser>;
using IndexPtr = std::unique_ptr<SHPSpatialIndex, IndexDestroyer>;

uint64_t LE64(const Bytes &b, size_t off) { return uint64_t(LE32(b, off)) | (uint64_t(LE32(b, off + 4)) << 32); }

std::vector<int> Search(const SHPSpatialIndex *psIndex, double xmin, double ymin, double xmax, double ymax) {
    const double adfMin[2] = {xmin, ymin}, adfMax[2] = {xmax, ymax};
    int n = 0;
    int *pan = SHPSearchSpatialIndex(psIndex, adfMin, adfMax, &n);
    std::vector<int> found(pan, pan + (pan ? n : 0));
    std::free(pan);
    return found;
}

Bytes Point(double x, double y) { return Contents().Int(SHPT_POINT).Doubles({x, y}).bytes(); }

// A layer of n points on a line, written with the library.
void WritePoints(const std::string &base, int n) {
    ShpPtr h(SHPCreate(base.c_str(), SHPT_POINT));
    ASSERT_TRUE(h);
    for (int i = 0; i < n; i++) {
        const double x = i, y = i % 7;
        SHPObject *o = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
        ASSERT_EQ(SHPWriteObject(h.get(), -1, o), i);
        SHPDestroyObject(o);
    }
}

// Make the index of the layer and write it beside it.
void WriteIndex(const std::string &base) {
    ShpPtr h(SHPOpen(base.c_str(), "rb"));
    ASSERT_TRUE(h);
    IndexPtr idx(SHPCreateSpatialIndex(h.get()));
    ASSERT_TRUE(idx);
    ASSERT_EQ(SHPWriteSpatialIndex(idx.get(), base.c_str()), 1) << SHPIOGetLastErrorMessage();
}

// Let the layer's file times fall behind the clock far enough that an
// index made now can trust them.
void LetTheTimesAge() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

// The checksum the format defines, pinned: the same on every host.
TEST(SpatialIndexFile, ChecksumIsTheDocumentedOne) {
    using shpio::spatial::ChecksumOf;
    EXPECT_EQ(ChecksumOf("", 0), 0xEF46DB3751D8E999ull);
    EXPECT_EQ(ChecksumOf("SHPIORTX", 8), 0x8BF127CF284D998Full);
    const char *pszText = "a spatial index beside the layer";
    EXPECT_EQ(ChecksumOf(pszText, 32), 0xFBC03DDDF09CE9E4ull);
    shpio::spatial::Checksum c;
    c.Add(pszText, 5);
    c.Add(pszText + 5, 27);
    EXPECT_EQ(c.Final(), ChecksumOf(pszText, 32));
}

TEST(SpatialIndexFile, HoldsTheDocumentedBytes) {
    TempDir dir;
    const std::string base = dir / "four";
    // Two points, a null shape and a point cut short (damaged).
    fixture::WritePair(base, SHPT_POINT,
                       {Point(1, 2), Contents().Int(SHPT_NULL).bytes(), Point(5, 6), Contents().Int(SHPT_POINT).bytes()});
    WriteIndex(base);
    const Bytes f = ReadFile(base + ".rtx");
    ASSERT_EQ(f.size(), 160u + 3 * 32 + 2 * 4 + 4 + 8);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "SHPIORTX");
    EXPECT_EQ(LE32(f, 8), 1u);     // version
    EXPECT_EQ(LE32(f, 12), 160u);  // header
    EXPECT_EQ(LE32(f, 16), 16u);   // children per node
    EXPECT_EQ(LE32(f, 20), 3u);    // identity given, layer changed just now
    EXPECT_EQ(LE32(f, 24), 4u);    // records
    EXPECT_EQ(LE32(f, 28), 2u);    // entries
    EXPECT_EQ(LE32(f, 32), 1u);    // damaged
    EXPECT_EQ(LE32(f, 36), 2u);    // levels
    EXPECT_EQ(LE64(f, 40), static_cast<uint64_t>(ReadFile(base + ".shp").size()));
    EXPECT_NE(LE64(f, 72), 0u);    // inode
    for (size_t k = 128; k < 160; k++)
        ASSERT_EQ(f[k], 0) << k;
    // Leaves in Hilbert order (the corner the curve starts from first), then
    // the root, the leaves' record numbers, the damaged one, the checksum.
    const double adfWant[12] = {1, 2, 1, 2, 5, 6, 5, 6, 1, 2, 5, 6};
    for (int k = 0; k < 12; k++)
        EXPECT_EQ(LEDouble(f, 160 + 8 * static_cast<size_t>(k)), adfWant[k]) << k;
    EXPECT_EQ(LE32(f, 256), 0u);
    EXPECT_EQ(LE32(f, 260), 2u);
    EXPECT_EQ(LE32(f, 264), 3u);
    EXPECT_EQ(LE64(f, 268), shpio::spatial::ChecksumOf(f.data(), 268));
    uint64_t nExtents = shpio::spatial::UnreadableTerm(3);
    const double adfA[4] = {1, 2, 1, 2}, adfB[4] = {5, 6, 5, 6};
    nExtents += shpio::spatial::ExtentTerm(0, adfA) + shpio::spatial::ExtentTerm(2, adfB);
    EXPECT_EQ(LE64(f, 56), nExtents);
    // Nothing else in the folder: the temporary file took its place.
    int nFiles = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(base.substr(0, base.rfind('/'))))
        nFiles++;
    EXPECT_EQ(nFiles, 3);
}

TEST(SpatialIndexFile, ReadBackAnswersAsTheIndexItWasMadeFrom) {
    TempDir dir;
    const std::string base = dir / "line";
    WritePoints(base, 5000);
    WriteIndex(base);
    ShpPtr h(SHPOpen(base.c_str(), "rb"));
    IndexPtr made(SHPCreateSpatialIndex(h.get()));
    SHPIOClearLastError();
    IndexPtr read(SHPOpenSpatialIndex(h.get(), base.c_str()));
    ASSERT_TRUE(read);
    int bFromFile = 0;
    SHPGetSpatialIndexInfo(read.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &bFromFile);
    EXPECT_EQ(bFromFile, 1);
    EXPECT_STREQ(SHPGetSpatialIndexNote(read.get()), "");
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_OK);
    std::mt19937 rng(5);
    for (int k = 0; k < 300; k++) {
        const double x = std::uniform_real_distribution<double>(-10, 5010)(rng);
        const double y = std::uniform_real_distribution<double>(-1, 7)(rng);
        ASSERT_EQ(Search(read.get(), x, y, x + k, y + 1), Search(made.get(), x, y, x + k, y + 1));
    }
}

// With the layer's times older than the index, a current file is used as
// it stands: no record of the .shp is read.  With times too recent to rule
// out a change in the same clock tick, the extents are read again.
TEST(SpatialIndexFile, TrustsTheFilesTimesOnlyWhenTheyPredateTheIndex) {
    TempDir dir;
    for (const bool bAged : {true, false}) {
        SCOPED_TRACE(bAged ? "aged" : "recent");
        const std::string base = dir / (bAged ? "aged" : "recent");
        WritePoints(base, 300);
        if (bAged)
            LetTheTimesAge();
        WriteIndex(base);
        EXPECT_EQ(LE32(ReadFile(base + ".rtx"), 20), bAged ? 1u : 3u);
        // An update handle reads through its stream, so its position tells
        // whether a record was read.
        ShpPtr h(SHPOpen(base.c_str(), "rb+"));
        const int64_t nPosition = h->nStreamPos;
        IndexPtr idx(SHPReadSpatialIndex(h.get(), base.c_str()));
        ASSERT_TRUE(idx) << SHPIOGetLastErrorMessage();
        EXPECT_EQ(h->nStreamPos == nPosition, bAged);
    }
}

// Another program changes the layer after the index was written: the file
// is never believed, and the index made anew answers for the layer as it
// is now.
TEST(SpatialIndexFile, IgnoresAFileMadeFromAnotherStateOfTheLayer) {
    struct Change {
        const char *pszName;
        const char *pszWhy; // in the note; null when the file stays good
        void (*apply)(const std::string &base, const std::string &other);
    };
    const Change aChanges[] = {
        {"a point moved in place", "the records' extents differ",
         [](const std::string &base, const std::string &) {
             Bytes shp = ReadFile(base + ".shp");
             testutil::PutLEDouble(shp, 100 + 8 + 4, 1000.5); // record 0's X
             WriteFile(base + ".shp", shp);
         }},
        {"a record appended", "records then",
         [](const std::string &base, const std::string &) {
             ShpPtr h(SHPOpen(base.c_str(), "rb+"));
             const double x = 3, y = 3;
             SHPObject *o = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
             SHPWriteObject(h.get(), -1, o);
             SHPDestroyObject(o);
         }},
        {"two index entries swapped", "the .shx entries differ",
         [](const std::string &base, const std::string &) {
             Bytes shx = ReadFile(base + ".shx");
             for (size_t k = 0; k < 8; k++)
                 std::swap(shx[100 + k], shx[108 + k]);
             WriteFile(base + ".shx", shx);
         }},
        {"bytes added to the .shp", "the .shp size differs",
         [](const std::string &base, const std::string &) {
             Bytes shp = ReadFile(base + ".shp");
             shp.resize(shp.size() + 4, 0);
             WriteFile(base + ".shp", shp);
         }},
        {"rewritten with the same bytes", nullptr,
         [](const std::string &base, const std::string &) { WriteFile(base + ".shp", ReadFile(base + ".shp")); }},
        {"copied elsewhere with its index", nullptr,
         [](const std::string &base, const std::string &other) {
             for (const char *ext : {".shp", ".shx", ".rtx"})
                 WriteFile(other + ext, ReadFile(base + ext));
         }},
    };
    TempDir dir;
    for (const Change &c : aChanges) {
        SCOPED_TRACE(c.pszName);
        const std::string base = dir / "layer", other = dir / "copy";
        WritePoints(base, 40);
        LetTheTimesAge();
        WriteIndex(base);
        c.apply(base, other);
        const std::string &used = std::string(c.pszName).find("copied") == 0 ? other : base;
        ShpPtr h(SHPOpen(used.c_str(), "rb"));
        ASSERT_TRUE(h);
        SHPIOClearLastError();
        IndexPtr read(SHPReadSpatialIndex(h.get(), used.c_str()));
        EXPECT_EQ(read != nullptr, c.pszWhy == nullptr) << SHPIOGetLastErrorMessage();
        if (c.pszWhy != nullptr) {
            EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_STALE);
            EXPECT_NE(std::string(SHPIOGetLastErrorMessage()).find(c.pszWhy), std::string::npos)
                << SHPIOGetLastErrorMessage();
        }
        IndexPtr opened(SHPOpenSpatialIndex(h.get(), used.c_str()));
        ASSERT_TRUE(opened);
        const std::string note = SHPGetSpatialIndexNote(opened.get());
        EXPECT_EQ(note.empty(), c.pszWhy == nullptr) << note;
        if (c.pszWhy != nullptr) {
            EXPECT_NE(note.find("ignored, the index was made anew"), std::string::npos) << note;
        }
        IndexPtr fresh(SHPCreateSpatialIndex(h.get()));
        EXPECT_EQ(Search(opened.get(), -1e9, -1e9, 1e9, 1e9), Search(fresh.get(), -1e9, -1e9, 1e9, 1e9));
        EXPECT_EQ(Search(opened.get(), 999, 0, 1001, 7), Search(fresh.get(), 999, 0, 1001, 7));
        for (const char *ext : {".shp", ".shx", ".rtx"}) {
            std::remove((base + ext).c_str());
            std::remove((other + ext).c_str());
        }
    }
}

// A file that is not a sound index is refused as damaged, whatever part of
// it is wrong; those that keep their checksum right but break the tree's
// rules too.
TEST(SpatialIndexFile, RefusesDamagedFiles) {
    TempDir dir;
    const std::string base = dir / "layer";
    WritePoints(base, 40);
    WriteIndex(base);
    const Bytes good = ReadFile(base + ".rtx");
    auto resealed = [](Bytes f) {
        const uint64_t c = shpio::spatial::ChecksumOf(f.data(), f.size() - 8);
        for (int k = 0; k < 8; k++)
            f[f.size() - 8 + static_cast<size_t>(k)] = static_cast<unsigned char>(c >> (8 * k));
        return f;
    };
    const size_t nIds = 160 + 32 * (40 + 3 + 1);
    struct Damage {
        const char *pszName;
        Bytes file;
    };
    std::vector<Damage> aDamage = {
        {"empty", {}},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"a byte more", [&] { Bytes f = good; f.push_back(0); return f; }()},
        {"a box changed", [&] { Bytes f = good; f[170] ^= 1; return f; }()},
        {"another magic", [&] { Bytes f = good; f[0] = 'X'; return resealed(f); }()},
        {"version 2", [&] { Bytes f = good; f[8] = 2; return resealed(f); }()},
        {"more entries than records", [&] { Bytes f = good; f[28] = 41; return resealed(f); }()},
        {"a record number twice", [&] { Bytes f = good; testutil::PutLE32(f, nIds, LE32(f, nIds + 4)); return resealed(f); }()},
        {"a record number out of range", [&] { Bytes f = good; testutil::PutLE32(f, nIds, 40); return resealed(f); }()},
        {"a node that does not hold its children",
         [&] { Bytes f = good; testutil::PutLEDouble(f, 160 + 32 * 40, -5); return resealed(f); }()},
        {"a leaf that is no box", [&] { Bytes f = good; testutil::PutLEDouble(f, 160, 99); return resealed(f); }()},
    };
    for (const Damage &d : aDamage) {
        SCOPED_TRACE(d.pszName);
        WriteFile(base + ".rtx", d.file);
        ShpPtr h(SHPOpen(base.c_str(), "rb"));
        IndexPtr read(SHPReadSpatialIndex(h.get(), base.c_str()));
        EXPECT_FALSE(read);
        EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_DAMAGED) << SHPIOGetLastErrorMessage();
        IndexPtr opened(SHPOpenSpatialIndex(h.get(), base.c_str()));
        ASSERT_TRUE(opened);
        EXPECT_NE(std::string(SHPGetSpatialIndexNote(opened.get())).find("; ignored, the index was made anew"),
                  std::string::npos)
            << SHPGetSpatialIndexNote(opened.get());
        EXPECT_EQ(Search(opened.get(), 0, 0, 100, 100).size(), 40u);
    }
    // The good file still reads, so the damage above is what was refused.
    WriteFile(base + ".rtx", good);
    ShpPtr h(SHPOpen(base.c_str(), "rb"));
    EXPECT_TRUE(IndexPtr(SHPReadSpatialIndex(h.get(), base.c_str())));
}

TEST(SpatialIndexFile, NoFileIsNoteworthyOnlyAsAReason) {
    TempDir dir;
    const std::string base = dir / "layer";
    WritePoints(base, 5);
    ShpPtr h(SHPOpen(base.c_str(), "rb"));
    EXPECT_FALSE(IndexPtr(SHPReadSpatialIndex(h.get(), base.c_str())));
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NOT_FOUND);
    // A success leaves the reason of an earlier failure as it was.
    EXPECT_EQ(SHPReadExtents(h.get(), 99, nullptr, nullptr), -1);
    const std::string before = SHPIOGetLastErrorMessage();
    IndexPtr opened(SHPOpenSpatialIndex(h.get(), base.c_str()));
    ASSERT_TRUE(opened);
    EXPECT_STREQ(SHPGetSpatialIndexNote(opened.get()), "");
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_EQ(SHPIOGetLastErrorMessage(), before);
}

// An index made through an update handle after a write describes what the
// handle holds, not the files: it searches, but is not written.  Nor is
// one into a folder that does not exist; neither leaves a file behind.
TEST(SpatialIndexFile, WriteRefusesWhatCannotDescribeTheFiles) {
    TempDir dir;
    const std::string base = dir / "layer";
    WritePoints(base, 5);
    ShpPtr h(SHPOpen(base.c_str(), "rb+"));
    const double x = 50, y = 50;
    SHPObject *o = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, nullptr);
    ASSERT_EQ(SHPWriteObject(h.get(), -1, o), 5);
    SHPDestroyObject(o);
    IndexPtr idx(SHPCreateSpatialIndex(h.get()));
    ASSERT_TRUE(idx);
    EXPECT_EQ(Search(idx.get(), 49, 49, 51, 51), std::vector<int>{5});
    EXPECT_EQ(SHPWriteSpatialIndex(idx.get(), base.c_str()), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    h.reset();
    h.reset(SHPOpen(base.c_str(), "rb"));
    idx.reset(SHPCreateSpatialIndex(h.get()));
    EXPECT_EQ(SHPWriteSpatialIndex(idx.get(), (dir / "missing/layer").c_str()), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_NOT_FOUND) << SHPIOGetLastErrorMessage();
    EXPECT_EQ(SHPWriteSpatialIndex(nullptr, base.c_str()), 0);
    EXPECT_EQ(SHPIOGetLastError(), SHPIO_ERR_ARGUMENT);
    EXPECT_TRUE(ReadFile(base + ".rtx").empty());
}

} // namespace
