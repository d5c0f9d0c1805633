// layer::within through the spatial index: the features a full scan of
// their bounds would give, the exact test, damage met at its place, and an
// index that follows the layer's own writes.
#include <random>
#include <string>
#include <vector>

#include <shpio.hpp>

#include "shp_fixture.h"
#include "test_util.h"

namespace {

using shpio::bbox;
using shpio::field;
using shpio::point;
using shpio::shape;
using shpio::shape_type;
using BoxTest = shpio::layer::box_test;

std::vector<std::size_t> Indices(const shpio::layer::box_range &r) {
    std::vector<std::size_t> found;
    for (const shpio::feature &f : r)
        found.push_back(f.index());
    return found;
}

shape Rectangle(double x0, double y0, double x1, double y1) {
    return shape::make_polygon({{{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}}});
}

TEST(CxxWithin, GivesWhatAScanOfTheBoundsGives) {
    testutil::TempDir dir;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 100);
    {
        shpio::writer w(dir / "rects", shape_type::polygon, {field::integer("ID")});
        for (int i = 0; i < 2000; i++) {
            const double x = u(rng), y = u(rng);
            w.add(i % 50 == 7 ? shape() : Rectangle(x, y, x + u(rng) / 20, y + u(rng) / 20), {i});
        }
        w.close();
    }
    const shpio::layer l = shpio::layer::open(dir / "rects");
    for (int k = 0; k < 200; k++) {
        const double x = u(rng), y = u(rng), d = u(rng) / 4;
        const bbox q{x, y, x + d, y + d / 2};
        std::vector<std::size_t> want;
        for (const shpio::feature &f : l)
            if (!f.geometry().is_null() && f.geometry().bounds().intersects(q))
                want.push_back(f.index());
        ASSERT_EQ(Indices(l.within(q)), want) << k;
    }
    for (const shpio::feature &f : l.within({10, 10, 20, 20}))
        EXPECT_EQ(f.get<std::int64_t>("ID"), static_cast<std::int64_t>(f.index()));
    EXPECT_THROW(l.within({5, 5, 4, 6}), shpio::error);
}

TEST(CxxWithin, ExactTestLeavesOutWhatOnlyTheExtentMeets) {
    testutil::TempDir dir;
    {
        shpio::writer w(dir / "l", shape_type::polygon, {});
        // An L: its extent is [0,10]x[0,10], its arms lie along the axes.
        w.add(shape::make_polygon({{{0, 0}, {0, 10}, {2, 10}, {2, 2}, {10, 2}, {10, 0}, {0, 0}}}));
        w.add(Rectangle(6, 6, 7, 7));
        w.close();
    }
    const shpio::layer l = shpio::layer::open(dir / "l");
    EXPECT_EQ(Indices(l.within({5, 5, 9, 9})), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(Indices(l.within({5, 5, 9, 9}, BoxTest::exact)), (std::vector<std::size_t>{1}));
    EXPECT_EQ(Indices(l.within({1, 5, 1, 5}, BoxTest::exact)), (std::vector<std::size_t>{0}));
    EXPECT_FALSE(l[0].geometry().intersects({5, 5, 9, 9}));
    EXPECT_TRUE(l[0].geometry().intersects({9, 1, 11, 3}));
}

// A record whose header box is no box cannot be placed in the index: the
// walk yields what comes before it and then throws, as a scan would.
TEST(CxxWithin, ThrowsAtTheDamagedRecordsPlace) {
    testutil::TempDir dir;
    const std::string base = dir / "damaged";
    auto poly = [](double x) {
        return fixture::Contents()
            .Int(SHPT_POLYGON)
            .Doubles({x, 0, x + 1, 1})
            .Int(1)
            .Int(1)
            .Int(0)
            .Doubles({x, 0})
            .bytes();
    };
    auto nanBox = fixture::Contents()
                      .Int(SHPT_POLYGON)
                      .Doubles({std::nan(""), 0, 1, 1})
                      .Int(1)
                      .Int(1)
                      .Int(0)
                      .Doubles({5, 0})
                      .bytes();
    fixture::WritePair(base, SHPT_POLYGON, {poly(0), nanBox, poly(2)});
    const shpio::layer l = shpio::layer::open(base);
    std::vector<std::size_t> seen;
    try {
        for (const shpio::feature &f : l.within({-1, -1, 10, 10}))
            seen.push_back(f.index());
        ADD_FAILURE() << "the damaged record went unnoticed";
    } catch (const shpio::error &e) {
        EXPECT_EQ(e.operation(), "read record 1");
        EXPECT_EQ(e.code(), shpio::errc::damaged);
    }
    EXPECT_EQ(seen, std::vector<std::size_t>{0});
    // A box that the damaged record may lie in is every box: its extent is
    // unknown.
    EXPECT_THROW(Indices(l.within({2, 0, 3, 1})), shpio::error);
}

TEST(CxxWithin, FollowsTheLayersOwnWrites) {
    testutil::TempDir dir;
    shpio::layer l = shpio::layer::create(dir / "grow", shape_type::point, {});
    l.add(shape::make_point({1, 1}));
    EXPECT_EQ(Indices(l.within({0, 0, 2, 2})), std::vector<std::size_t>{0});
    l.add(shape::make_point({1.5, 1.5}));
    EXPECT_EQ(Indices(l.within({0, 0, 2, 2})), (std::vector<std::size_t>{0, 1}));
    l.set_shape(0, shape::make_point({50, 50}));
    EXPECT_EQ(Indices(l.within({0, 0, 2, 2})), std::vector<std::size_t>{1});
    l.close();
}

} // namespace
