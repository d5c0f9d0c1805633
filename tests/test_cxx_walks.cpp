// Walks over a layer's features in the C++ interface: what they do at a
// record that cannot be read (raise, skip, mark), by range-for, features()
// and within(), and layers named by std::filesystem::path.
#include <shpio.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using shpio::on_damaged;

constexpr int kFeatures = 100;
constexpr std::size_t kDamagedShape = 10;
// Rows 95 to 99 are lost, five in all, while their shapes stay readable. Record 10 is the opposite
// case: its row survives and its shape does not.
constexpr std::size_t kFirstLostRow = 95;

// Points (i, i) with VALUE i; then the shape of record 10 made unreadable
// (its type says arc, which a 28-byte record cannot hold) and the .dbf cut
// after record 94.
void WriteDamagedLayer(const std::filesystem::path &base) {
    shpio::writer w(base, shpio::shape_type::point, {shpio::field::integer("VALUE")});
    for (int i = 0; i < kFeatures; i++)
        w.add(shpio::shape::make_point({double(i), double(i)}), {i});
    // The writer has to finish both files before their bytes are read back and patched below.
    w.close();
    std::filesystem::path shp = base;
    // += appends to the file name itself; /= would add a directory level.
    shp += ".shp";
    testutil::Bytes bytes = testutil::ReadFile(shp.string());
    // Skips the 100-byte file header, ten records of 28 bytes and the 8-byte record header: 100 +
    // 280 + 8 = 388, where the little-endian shape type of record 10 stands.
    testutil::PutLE32(bytes, 100 + kDamagedShape * 28 + 8, SHPT_ARC);
    testutil::WriteFile(shp.string(), bytes);
    std::filesystem::path dbf = base;
    dbf += ".dbf";
    const testutil::Bytes table = testutil::ReadFile(dbf.string());
    // The .dbf header keeps its own length in bytes 8 and 9 and the record length in bytes 10 and
    // 11, low byte first.
    const std::size_t header = table[8] | (table[9] << 8), length = table[10] | (table[11] << 8);
    // Keeps rows 0 to 94 whole. The header is not touched, so it still claims 100 rows.
    std::filesystem::resize_file(dbf, header + kFirstLostRow * length);
}

std::vector<std::size_t> Indices(const shpio::layer::feature_range &r) {
    std::vector<std::size_t> a;
    for (const shpio::feature &f : r)
        a.push_back(f.index());
    return a;
}

TEST(CxxWalks, RangeForRaisesAtTheFirstRecordItCannotRead) {
    testutil::TempDir dir;
    WriteDamagedLayer(dir / "layer");
    const shpio::layer l = shpio::layer::open(dir / "layer");
    std::size_t nSeen = 0;
    try {
        for (const shpio::feature &f : l) {
            EXPECT_EQ(f.index(), nSeen);
            nSeen++;
        }
        // Reached only if the loop ends without raising, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE() << "the walk passed a damaged record";
    } catch (const shpio::error &e) {
        EXPECT_EQ(e.operation(), "read record 10");
        EXPECT_EQ(e.code(), shpio::errc::damaged);
    }
    // Records 0 to 9 came out before the raise, so the count equals the index of the damaged one.
    EXPECT_EQ(nSeen, kDamagedShape);
}

TEST(CxxWalks, SkipLeavesOutWhatCannotBeReadAndMarkSaysWhy) {
    testutil::TempDir dir;
    WriteDamagedLayer(dir / "layer");
    const shpio::layer l = shpio::layer::open(dir / "layer");
    const std::vector<std::size_t> skipped = Indices(l.features(on_damaged::skip));
    // 100 - 1 - (100 - 95) = 94: one feature is lost to its shape and five to their rows.
    EXPECT_EQ(skipped.size(), kFeatures - 1 - (kFeatures - kFirstLostRow));
    EXPECT_EQ(std::count(skipped.begin(), skipped.end(), kDamagedShape), 0);
    EXPECT_EQ(skipped.back(), kFirstLostRow - 1);

    std::size_t n = 0;
    for (const shpio::feature &f : l.features(on_damaged::mark)) {
        SCOPED_TRACE("feature " + std::to_string(f.index()));
        EXPECT_EQ(f.index(), n);
        // The two kinds of damage never fall on the same feature here, so the checks below can
        // tell which half was lost.
        const bool bShapeLost = n == kDamagedShape, bRowLost = n >= kFirstLostRow;
        EXPECT_EQ(f.damaged(), bShapeLost || bRowLost);
        if (f.damaged()) {
            EXPECT_EQ(f.damage()->code(), shpio::errc::damaged);
        }
        // Losing one half leaves the other readable: feature 10 has a null geometry but still
        // gives VALUE 10, while feature 95 keeps its point and gives no VALUE.
        EXPECT_EQ(f.geometry().is_null(), bShapeLost);
        EXPECT_EQ(f.get<std::int64_t>("VALUE"), bRowLost ? std::nullopt : std::optional<std::int64_t>(n));
        n++;
    }
    EXPECT_EQ(n, static_cast<std::size_t>(kFeatures));
}

TEST(CxxWalks, WithinFollowsThePolicyToo) {
    testutil::TempDir dir;
    WriteDamagedLayer(dir / "layer");
    const shpio::layer l = shpio::layer::open(dir / "layer");
    // Covers points 8 to 12 with the damaged record 10 in the middle, and stays well below the
    // lost rows, so only the shape damage counts.
    const shpio::bbox box{8, 8, 12, 12};
    // The default policy raises, as in the plain range-for.
    EXPECT_THROW(
        {
            for (const shpio::feature &f : l.within(box))
                (void)f;
        },
        shpio::error);
    std::vector<std::size_t> skipped, marked;
    for (const shpio::feature &f : l.within(box, shpio::layer::box_test::extent, on_damaged::skip))
        skipped.push_back(f.index());
    // Adding 1000 makes a marked feature show in the list: record 10 becomes 1010.
    for (const shpio::feature &f : l.within(box, shpio::layer::box_test::exact, on_damaged::mark))
        marked.push_back(f.damaged() ? 1000 + f.index() : f.index());
    // Points 8 and 12 lie on the box's edge and count as within it.
    EXPECT_EQ(skipped, (std::vector<std::size_t>{8, 9, 11, 12}));
    EXPECT_EQ(marked, (std::vector<std::size_t>{8, 9, 1010, 11, 12}));
}

TEST(CxxWalks, ACopiedIteratorWalksOnWithReadersOfItsOwn) {
    testutil::TempDir dir;
    WriteDamagedLayer(dir / "layer");
    const shpio::layer l = shpio::layer::open(dir / "layer");
    shpio::layer::iterator it = l.begin();
    ++it;
    shpio::layer::iterator copy = it;
    // Moves only the original on to feature 2; the copy must still give feature 1, then reach 2 by
    // its own step.
    ++it;
    EXPECT_EQ(copy->index(), 1u);
    EXPECT_EQ(it->index(), 2u);
    ++copy;
    EXPECT_EQ(copy->get<std::int64_t>(0), 2);
}

TEST(CxxWalks, LayersAreNamedByPaths) {
    testutil::TempDir dir;
    const std::filesystem::path folder = std::filesystem::path(dir / "dossier é") / "sous-dossier";
    std::filesystem::create_directories(folder);
    const std::filesystem::path base = folder / "couche";
    shpio::writer w(base, shpio::shape_type::point, {shpio::field::text("NOM", 8)});
    w.add(shpio::shape::make_point({1, 2}), {"un"});
    w.close();
    EXPECT_TRUE(std::filesystem::exists(folder / "couche.dbf"));
    // The layer was written under a bare base name and is opened here with the .shp extension; the
    // two opens below use the bare name again.
    const shpio::layer l = shpio::layer::open(folder / "couche.shp");
    EXPECT_EQ(l[0].get<std::string>("NOM"), "un");
    EXPECT_EQ(shpio::shape_file::open(base).size(), 1u);
    EXPECT_EQ(shpio::table::open(base).size(), 1u);
}

} // namespace
