// Separate handles on separate threads at once: opens and creates race on
// the process-wide byte-order flag, each thread reads and writes only its
// own handles.  The attribute-table functions share process-wide buffers
// and must be serialised across all tables, so all of them run on one
// thread here, beside the shape-file threads.  Run under ThreadSanitizer
// in CI.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "robust_util.h"

using robust::ShapePtr;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20;
constexpr int kShapes = 30;

// Create a layer, write shapes, close, reopen, read every one back.
// Returns the number of mismatches (gtest assertions are not thread-safe
// on every platform, so the main thread reports).
int WriterWorkload(const std::string &sBase, int nThread) {
    int nBad = 0;
    for (int r = 0; r < kRounds; r++) {
        SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POLYGONZ);
        if (h == nullptr)
            return 1;
        for (int i = 0; i < kShapes; i++) {
            ShapePtr s = robust::Squares(SHPT_POLYGONZ, 1 + i % 3, nThread * 1000 + i);
            SHPRewindObject(h, s.get());
            nBad += SHPWriteObject(h, -1, s.get()) != i;
        }
        SHPClose(h);
        h = SHPOpen(sBase.c_str(), "rb");
        if (h == nullptr)
            return nBad + 1;
        nBad += h->nRecords != kShapes;
        for (int i = 0; i < kShapes && i < h->nRecords; i++) {
            ShapePtr back(SHPReadObject(h, i));
            ShapePtr expected = robust::Squares(SHPT_POLYGONZ, 1 + i % 3, nThread * 1000 + i);
            nBad += !back || back->nVertices != expected->nVertices ||
                    !robust::SameBits(back->padfZ[1], expected->padfZ[1]) ||
                    !robust::SameBits(back->padfX[2], expected->padfX[2]);
        }
        SHPClose(h);
    }
    return nBad;
}

// Open a shared layer read-only, again and again, each time on a handle of
// this thread's own, and read it through.
int ReaderWorkload(const std::string &sBase) {
    int nBad = 0;
    for (int r = 0; r < kRounds * 2; r++) {
        SHPHandle h = SHPOpen(sBase.c_str(), "rb");
        if (h == nullptr)
            return nBad + 1;
        for (int i = 0; i < h->nRecords; i++) {
            ShapePtr back(SHPReadObject(h, i));
            nBad += !back || back->nSHPType != SHPT_POLYGONZ;
            if (back)
                SHPComputeExtents(back.get());
        }
        SHPClose(h);
    }
    return nBad;
}

// Tables on one thread: create, write, close, reopen, read back.
int TableWorkload(const std::string &sBase) {
    int nBad = 0;
    for (int r = 0; r < kRounds; r++) {
        DBFHandle h = DBFCreate(sBase.c_str());
        if (h == nullptr || DBFAddField(h, "NAME", DBFT_STRING, 20, 0) != 0 ||
            DBFAddField(h, "VALUE", DBFT_DOUBLE, 12, 2) != 1)
            return nBad + 1;
        for (int i = 0; i < kShapes; i++) {
            nBad += DBFWriteStringAttribute(h, i, 0, ("row " + std::to_string(i)).c_str()) != 1;
            nBad += DBFWriteDoubleAttribute(h, i, 1, i * 0.25) != 1;
        }
        DBFClose(h);
        h = DBFOpen(sBase.c_str(), "rb");
        if (h == nullptr)
            return nBad + 1;
        nBad += DBFGetRecordCount(h) != kShapes;
        for (int i = 0; i < kShapes; i++) {
            const char *pszName = DBFReadStringAttribute(h, i, 0);
            nBad += pszName == nullptr || std::string(pszName) != "row " + std::to_string(i);
            nBad += DBFReadDoubleAttribute(h, i, 1) != i * 0.25;
        }
        DBFClose(h);
    }
    return nBad;
}

TEST(Threads, SeparateHandlesOnSeparateThreads) {
    testutil::TempDir dir;
    const std::string sShared = dir / "shared";
    ASSERT_EQ(WriterWorkload(sShared, 99), 0);

    std::vector<std::thread> aThreads;
    std::vector<int> anBad(kThreads + 1, 0);
    std::atomic<bool> bGo{false};
    for (int t = 0; t < kThreads; t++) {
        aThreads.emplace_back([&, t] {
            while (!bGo.load())
                std::this_thread::yield();
            anBad[t] = t % 2 == 0 ? WriterWorkload(dir / ("own" + std::to_string(t)), t) : ReaderWorkload(sShared);
        });
    }
    aThreads.emplace_back([&] {
        while (!bGo.load())
            std::this_thread::yield();
        anBad[kThreads] = TableWorkload(dir / "table");
    });
    bGo.store(true);
    for (std::thread &thread : aThreads)
        thread.join();
    for (int t = 0; t <= kThreads; t++)
        EXPECT_EQ(anBad[t], 0) << "thread " << t;
}

} // namespace
