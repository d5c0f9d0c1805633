// The spatial index under stress: one index searched from many threads at
// once (run under ThreadSanitizer in CI), and every allocation of making,
// searching, writing and reading one failing in turn.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "robust_util.h"

using robust::ShapePtr;

namespace {

void WritePoints(const std::string &sBase, int nPoints) {
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POINT);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < nPoints; i++) {
        ShapePtr s = robust::Point(SHPT_POINT, (i * 37) % 1000 * 0.1, (i * 91) % 1000 * 0.1, 0, 0);
        ASSERT_EQ(SHPWriteObject(h, -1, s.get()), i);
    }
    SHPClose(h);
}

// Returns the shape numbers found in the square of side d whose lower corner is (x, y). A null
// result becomes the single entry -1, which no shape number equals, so a failed search differs
// from one that finds nothing.
std::vector<int> Search(const SHPSpatialIndex *psIndex, double x, double y, double d) {
    const double adfMin[2] = {x, y}, adfMax[2] = {x + d, y + d};
    int n = 0;
    int *pan = SHPSearchSpatialIndex(psIndex, adfMin, adfMax, &n);
    std::vector<int> found(pan, pan + (pan ? n : 0));
    std::free(pan);
    if (pan == nullptr)
        found.push_back(-1);
    return found;
}

TEST(Threads, OneSpatialIndexSearchedFromManyThreads) {
    testutil::TempDir dir;
    const std::string sBase = dir / "points";
    WritePoints(sBase, 20000);
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    SHPSpatialIndex *psIndex = SHPCreateSpatialIndex(h);
    // The index is searched only after its layer is closed, so it has to answer without the
    // handle.
    SHPClose(h);
    ASSERT_NE(psIndex, nullptr);
    constexpr int kBoxes = 200;
    // The expected answers are computed on this thread before the others start; afterwards they
    // are only read.
    std::vector<std::vector<int>> aWant;
    for (int b = 0; b < kBoxes; b++)
        aWant.push_back(Search(psIndex, b * 0.5, 100 - b * 0.5, 1 + b % 30));

    constexpr int kThreads = 8;
    // Each thread adds to its own element, and the main thread reads them after the joins, so the
    // counts need no lock.
    std::vector<int> anBad(kThreads, 0);
    std::atomic<bool> bGo{false};
    std::vector<std::thread> aThreads;
    for (int t = 0; t < kThreads; t++) {
        aThreads.emplace_back([&, t] {
            // Threads wait here until all have been created, so that their searches overlap.
            while (!bGo.load())
                std::this_thread::yield();
            for (int r = 0; r < 10; r++) {
                int nInfo = 0;
                SHPGetSpatialIndexInfo(psIndex, &nInfo, nullptr, nullptr, nullptr, nullptr, nullptr);
                anBad[t] += nInfo != 20000;
                // Each round covers all 200 boxes from a different start: thread 3 begins at box
                // 51, wraps after 199 and ends at 50.
                for (int b = (t * 17) % kBoxes, k = 0; k < kBoxes; k++, b = (b + 1) % kBoxes)
                    anBad[t] += Search(psIndex, b * 0.5, 100 - b * 0.5, 1 + b % 30) != aWant[b];
            }
        });
    }
    bGo.store(true);
    for (std::thread &thread : aThreads)
        thread.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(anBad[t], 0) << "thread " << t;
    SHPDestroySpatialIndex(psIndex);
}

// Each step either does its whole work or fails with its reason and leaks
// nothing; a file is either written whole or not at all.
TEST(AllocationFailure, SpatialIndexMadeSearchedWrittenAndRead) {
    testutil::TempDir dir;
    const std::string sBase = dir / "points";
    WritePoints(sBase, 3000);
    const std::string sIndexFile = sBase + ".rtx";
    std::vector<int> want;
    {
        SHPHandle h = SHPOpen(sBase.c_str(), "rb");
        SHPSpatialIndex *psIndex = SHPCreateSpatialIndex(h);
        ASSERT_NE(psIndex, nullptr);
        want = Search(psIndex, 10, 10, 30);
        SHPDestroySpatialIndex(psIndex);
        SHPClose(h);
    }
    // A null result is accepted only when the last error is the memory one.
    auto failedForMemory = [](const void *pResult) {
        return pResult != nullptr || SHPIOGetLastError() == SHPIO_ERR_NO_MEMORY;
    };
    std::string sBad;
    auto note = [&](bool bOk, const char *pszStep) {
        if (!bOk)
            sBad += std::string(pszStep) + " (" + SHPIOGetLastErrorMessage() + ") ";
    };
    auto workflow = [&] {
        sBad.clear();
        // Removes the file of the previous run, which would otherwise hide a failed write and be
        // there for the open below.
        std::remove(sIndexFile.c_str());
        SHPHandle h = SHPOpen(sBase.c_str(), "rb");
        // No handle means nothing to test in this run, so it counts as no mismatch.
        if (h == nullptr)
            return;
        SHPSpatialIndex *psMade = SHPCreateSpatialIndex(h);
        note(failedForMemory(psMade), "make");
        if (psMade != nullptr) {
            const std::vector<int> got = Search(psMade, 10, 10, 30);
            note(got == want || (got.size() == 1 && got[0] == -1 && SHPIOGetLastError() == SHPIO_ERR_NO_MEMORY),
                 "search");
            if (SHPWriteSpatialIndex(psMade, sBase.c_str()) == 1) {
                SHPSpatialIndex *psRead = SHPReadSpatialIndex(h, sBase.c_str());
                note(failedForMemory(psRead), "read");
                SHPDestroySpatialIndex(psRead);
            } else {
                note(SHPIOGetLastError() == SHPIO_ERR_NO_MEMORY, "write");
                note(testutil::ReadFile(sIndexFile).empty(), "no file after a failed write");
            }
            SHPDestroySpatialIndex(psMade);
        }
        // Runs whether or not a file was written above, so both cases must give an index or the
        // memory error.
        SHPSpatialIndex *psOpened = SHPOpenSpatialIndex(h, sBase.c_str());
        note(failedForMemory(psOpened), "open");
        SHPDestroySpatialIndex(psOpened);
        SHPClose(h);
    };
    auto check = [&](long k) { EXPECT_EQ(sBad, "") << "allocation " << k; };
    EXPECT_GT(robust::WalkAllocationFailures(workflow, check), 8);
}

} // namespace
