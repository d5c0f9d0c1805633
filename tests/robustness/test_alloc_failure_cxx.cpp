// Every library allocation of a C++ workflow fails in turn (write a layer,
// read it through, update it in place): each failure must surface as
// shpio::error or std::bad_alloc, leak nothing (LeakSanitizer in the
// sanitizer build), and a workflow that reported success must have written
// everything.
#include <shpio.hpp>

#include <new>
#include <string>

#include "robust_util.h"

namespace {

constexpr int kFeatures = 4;

const std::vector<shpio::field> &Fields() {
    static const std::vector<shpio::field> fields = {shpio::field::text("NAME", 12), shpio::field::integer("N", 20),
                                                     shpio::field::date("D")};
    return fields;
}

shpio::shape Ring(int i) {
    const double s = 1 + i;
    return shpio::shape::make_polygon({{{0, 0}, {0, s}, {s, s}, {s, 0}, {0, 0}}});
}

// The workflow; true when every step reported success.
bool WriteReadUpdate(const std::string &sBase) {
    using namespace std::chrono;
    shpio::writer w(sBase, shpio::shape_type::polygon, Fields());
    for (int i = 0; i < kFeatures; i++)
        w.add(Ring(i), {"f" + std::to_string(i), std::int64_t{1} << (40 + i), year{2000 + i} / 1 / 31});
    w.close();
    shpio::layer l = shpio::layer::open(sBase, shpio::access::update);
    std::int64_t nSum = 0;
    for (const shpio::feature &f : l)
        nSum += f.get<std::int64_t>("N").value_or(0) + static_cast<std::int64_t>(f.geometry().points().size());
    l.set(1, "NAME", "changed");
    l.set_shape(2, Ring(9));
    l.close();
    return nSum == (std::int64_t{15} << 40) + 5 * kFeatures;
}

TEST(AllocationFailure, CxxLayerFailsWithItsExceptionAndLeaksNothing) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    bool bCompleted = false;
    int nOtherExceptions = 0;
    const long nRuns = robust::WalkAllocationFailures(
        [&] {
            bCompleted = false;
            try {
                bCompleted = WriteReadUpdate(sBase);
            } catch (const shpio::error &) {
            } catch (const std::bad_alloc &) {
            } catch (...) {
                nOtherExceptions++;
            }
        },
        [&](long k) {
            if (!bCompleted)
                return;
            // Reported done: everything is in the files.
            const shpio::layer l = shpio::layer::open(sBase);
            ASSERT_EQ(l.size(), static_cast<std::size_t>(kFeatures)) << "run " << k;
            EXPECT_EQ(l[1].get<std::string>("NAME"), "changed") << "run " << k;
            EXPECT_EQ(l[2].geometry(), Ring(9)) << "run " << k;
            EXPECT_EQ(l[3].get<std::int64_t>("N"), std::int64_t{1} << 43) << "run " << k;
        });
    EXPECT_EQ(nOtherExceptions, 0);
    EXPECT_TRUE(bCompleted); // the last run, without a failure, completes
    EXPECT_GT(nRuns, 10);
}

} // namespace
