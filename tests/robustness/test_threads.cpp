// Separate handles on separate threads at once: opens and creates race on
// the process-wide byte-order flag, each thread reads and writes only its
// own handles, shape files and tables alike.  The attribute readers keep
// their buffers per thread, so a text read on one thread is untouched by
// reads and closes on the others.  Run under ThreadSanitizer in CI, and
// under LeakSanitizer with the rest of the suite (each thread's buffers are
// released when it ends).
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <shpio.hpp>

#include "robust_util.h"

using robust::ShapePtr;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20;
constexpr int kShapes = 30;

// Create a layer, write shapes, close, reopen, read every one back.
// Returns the number of mismatches (gtest assertions are not thread-safe
// on every platform, so the main thread reports).
std::string RowText(int nThread, int i) { return "t" + std::to_string(nThread % 10) + " row " + std::to_string(i); }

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

// A table of its own: create, write, close, reopen, read back every value
// and every raw record.  Texts carry the thread's number, so a text that
// came from another thread's table is caught.
int TableWorkload(const std::string &sBase, int nThread = 0) {
    int nBad = 0;
    for (int r = 0; r < kRounds; r++) {
        DBFHandle h = DBFCreate(sBase.c_str());
        if (h == nullptr || DBFAddField(h, "NAME", DBFT_STRING, 20, 0) != 0 ||
            DBFAddField(h, "VALUE", DBFT_DOUBLE, 12, 2) != 1)
            return nBad + 1;
        for (int i = 0; i < kShapes; i++) {
            nBad += DBFWriteStringAttribute(h, i, 0, RowText(nThread, i).c_str()) != 1;
            nBad += DBFWriteDoubleAttribute(h, i, 1, nThread + i * 0.25) != 1;
        }
        DBFClose(h);
        h = DBFOpen(sBase.c_str(), "rb");
        if (h == nullptr)
            return nBad + 1;
        nBad += DBFGetRecordCount(h) != kShapes;
        for (int i = 0; i < kShapes; i++) {
            const char *pszName = DBFReadStringAttribute(h, i, 0);
            nBad += pszName == nullptr || std::string(pszName) != RowText(nThread, i);
            nBad += DBFReadDoubleAttribute(h, i, 1) != nThread + i * 0.25;
            const char *pachTuple = DBFReadTuple(h, i);
            nBad += pachTuple == nullptr || std::memcmp(pachTuple + 1, RowText(nThread, i).c_str(), 6) != 0;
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

// Several tables on several threads at once, each written and read back,
// beside readers of one shared table through handles of their own.
TEST(Threads, SeparateTablesOnSeparateThreads) {
    testutil::TempDir dir;
    const std::string sShared = dir / "shared";
    ASSERT_EQ(TableWorkload(sShared, 7), 0);

    std::vector<std::thread> aThreads;
    std::vector<int> anBad(kThreads, 0);
    std::atomic<bool> bGo{false};
    for (int t = 0; t < kThreads; t++) {
        aThreads.emplace_back([&, t] {
            while (!bGo.load())
                std::this_thread::yield();
            if (t % 2 == 0) {
                anBad[t] = TableWorkload(dir / ("own" + std::to_string(t)), t);
                return;
            }
            int nBad = 0;
            for (int r = 0; r < kRounds; r++) {
                DBFHandle h = DBFOpen(sShared.c_str(), "rb");
                if (h == nullptr) {
                    nBad++;
                    break;
                }
                for (int i = 0; i < DBFGetRecordCount(h); i++) {
                    const char *pszName = DBFReadStringAttribute(h, i, 0);
                    nBad += pszName == nullptr || std::string(pszName) != RowText(7, i);
                    nBad += DBFReadIntegerAttribute(h, i, 1) != 7 + i / 4;
                }
                DBFClose(h);
            }
            anBad[t] = nBad;
        });
    }
    bGo.store(true);
    for (std::thread &thread : aThreads)
        thread.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(anBad[t], 0) << "thread " << t;
}

// A text or a date returned on one thread stays valid and unchanged while
// another thread reads a wider field and another date of another table and
// closes it; each step waits for the one before, so the order is fixed.
TEST(Threads, TextOutlivesReadsAndClosesOnOtherThreads) {
    testutil::TempDir dir;
    const std::string sA = dir / "a";
    const std::string sB = dir / "b";
    for (const std::string &sBase : {sA, sB}) {
        DBFHandle h = DBFCreate(sBase.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(DBFAddField(h, "T", DBFT_STRING, sBase == sA ? 8 : 200, 0), 0);
        ASSERT_EQ(DBFAddField(h, "D", DBFT_DATE, 8, 0), 1);
        ASSERT_EQ(DBFWriteStringAttribute(h, 0, 0, sBase == sA ? "from A" : std::string(150, 'b').c_str()), 1);
        ASSERT_EQ(DBFWriteDateAttribute(h, 0, 1, sBase == sA ? "20240229" : "19991231"), 1);
        DBFClose(h);
    }

    std::mutex mutex;
    std::condition_variable changed;
    int nStep = 0;
    auto waitFor = [&](int n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return nStep >= n; });
    };
    auto advance = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        nStep++;
        changed.notify_all();
    };

    std::string sSeenByA;
    std::thread threadA([&] {
        DBFHandle h = DBFOpen(sA.c_str(), "rb");
        const char *pszDate = h ? DBFReadDateAttribute(h, 0, 1) : nullptr;
        const char *pszText = h ? DBFReadStringAttribute(h, 0, 0) : nullptr;
        const char *pachTuple = h ? DBFReadTuple(h, 0) : nullptr;
        advance(); // 1: A holds its text, date and record
        waitFor(2);
        sSeenByA = std::string(pszText ? pszText : "<null>") + "|" +
                   std::string(pachTuple ? pachTuple + 1 : "<null>", pachTuple ? 8 : 6) + "|" +
                   (pszDate ? pszDate : "<null>");
        DBFClose(h);
    });
    std::thread threadB([&] {
        waitFor(1);
        DBFHandle h = DBFOpen(sB.c_str(), "rb");
        if (h != nullptr) {
            DBFReadStringAttribute(h, 0, 0);
            DBFReadDateAttribute(h, 0, 1);
            DBFReadTuple(h, 0);
        }
        DBFClose(h);
        advance(); // 2: B has read a wider value and closed its table
    });
    threadA.join();
    threadB.join();
    EXPECT_EQ(sSeenByA, "from A|from A  |2024/02/29");
}

// Readers of their own on one shared handle, several threads at once: on
// a read-only handle with positioned reads while the handle's own thread
// reads too, on an update handle through its stream under the readers'
// lock.  Each thread reads every record by object and by batch.
int SharedHandleReaders(SHPHandle h, int nThread) {
    int nBad = 0;
    SHPReader r = SHPCreateReader(h);
    if (r == nullptr)
        return 1;
    SHPBatch b{};
    for (int round = 0; round < kRounds; round++) {
        for (int i = 0; i < h->nRecords; i++) {
            // Odd threads go backwards, so that their reads do not run in order.
            const int k = nThread % 2 ? h->nRecords - 1 - i : i;
            ShapePtr expected = robust::Squares(SHPT_POLYGONZ, 1 + k % 3, 99 * 1000 + k);
            const SHPObject *ps = SHPReaderReadObject(r, k);
            nBad += ps == nullptr || ps->nVertices != expected->nVertices ||
                    !robust::SameBits(ps->padfZ[1], expected->padfZ[1]);
        }
        const int n = SHPReadBatch(r, 0, h->nRecords, SHPIO_BATCH_TYPE_ZM, &b);
        nBad += n != kShapes || b.nDamaged != 0;
        for (int k = 0; k < b.nRecords; k++) {
            ShapePtr expected = robust::Squares(SHPT_POLYGONZ, 1 + k % 3, 99 * 1000 + k);
            nBad += b.panRecordVertex[k + 1] - b.panRecordVertex[k] != expected->nVertices ||
                    !robust::SameBits(b.padfZ[b.panRecordVertex[k] + 1], expected->padfZ[1]);
        }
    }
    SHPFreeBatch(&b);
    SHPDestroyReader(r);
    return nBad;
}

TEST(Threads, ReadersShareOneHandle) {
    testutil::TempDir dir;
    const std::string sShared = dir / "shared";
    ASSERT_EQ(WriterWorkload(sShared, 99), 0);
    for (const char *pszAccess : {"rb", "r+b"}) {
        SCOPED_TRACE(pszAccess);
        SHPHandle h = SHPOpen(sShared.c_str(), pszAccess);
        ASSERT_NE(h, nullptr);
        const bool bReadOnly = std::strcmp(pszAccess, "rb") == 0;
        std::vector<std::thread> aThreads;
        std::vector<int> anBad(kThreads + 1, 0);
        std::atomic<bool> bGo{false};
        for (int t = 0; t < kThreads; t++) {
            aThreads.emplace_back([&, t] {
                while (!bGo.load())
                    std::this_thread::yield();
                anBad[t] = SharedHandleReaders(h, t);
            });
        }
        bGo.store(true);
        // The handle's own reads may run beside readers of a read-only handle.
        for (int round = 0; bReadOnly && round < kRounds; round++)
            for (int i = 0; i < h->nRecords; i++)
                anBad[kThreads] += !ShapePtr(SHPReadObject(h, i));
        for (std::thread &thread : aThreads)
            thread.join();
        for (int t = 0; t <= kThreads; t++)
            EXPECT_EQ(anBad[t], 0) << "thread " << t;
        SHPClose(h);
    }
}

// The same through the C++ layer: each thread writes a layer of its own
// and reads it back by range-for, beside threads that read one shared
// layer by index and by box.  Returns the number of mismatches.
int CxxOwnLayer(const std::string &sBase, int nThread) {
    int nBad = 0;
    for (int r = 0; r < kRounds; r++) {
        shpio::writer w(sBase, shpio::shape_type::point, {shpio::field::text("NAME", 20), shpio::field::integer("N")});
        for (int i = 0; i < kShapes; i++)
            w.add(shpio::shape::make_point({double(nThread), double(i)}), {RowText(nThread, i), nThread * 1000 + i});
        w.close();
        const shpio::layer l = shpio::layer::open(sBase);
        int i = 0;
        for (const shpio::feature &f : l) {
            nBad += f.get<std::string>("NAME") != RowText(nThread, i) ||
                    f.get<std::int64_t>("N") != nThread * 1000 + i || f.geometry().points()[0].y != i;
            i++;
        }
        nBad += i != kShapes;
    }
    return nBad;
}

int CxxSharedLayer(const std::string &sBase) {
    int nBad = 0;
    for (int r = 0; r < kRounds; r++) {
        const shpio::layer l = shpio::layer::open(sBase);
        for (std::size_t i = 0; i < l.size(); i++)
            nBad += l[i].get<std::string>(0) != RowText(7, static_cast<int>(i));
        int nInBox = 0;
        for (const shpio::feature &f : l.within({0, 10, 100, 19}))
            nInBox += f.get<std::int64_t>("N") == 7000 + static_cast<std::int64_t>(f.index());
        nBad += nInBox != 10;
    }
    return nBad;
}

TEST(Threads, CxxLayersOnSeparateThreads) {
    testutil::TempDir dir;
    const std::string sShared = dir / "shared";
    ASSERT_EQ(CxxOwnLayer(sShared, 7), 0);

    std::vector<std::thread> aThreads;
    std::vector<int> anBad(kThreads, 0);
    std::atomic<bool> bGo{false};
    for (int t = 0; t < kThreads; t++) {
        aThreads.emplace_back([&, t] {
            while (!bGo.load())
                std::this_thread::yield();
            try {
                anBad[t] = t % 2 == 0 ? CxxOwnLayer(dir / ("own" + std::to_string(t)), t) : CxxSharedLayer(sShared);
            } catch (const shpio::error &) {
                anBad[t] = -1;
            }
        });
    }
    bGo.store(true);
    for (std::thread &thread : aThreads)
        thread.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(anBad[t], 0) << "thread " << t;
}

// One const layer walked by several threads at once: range-for, features(),
// operator[] and within() (whose first calls race to make the spatial
// index), each walk through readers of its own.  Read-only, and opened for
// update (reads through the handle's stream, under the readers' lock).
int CxxWalkShared(const shpio::layer &l) {
    int nBad = 0;
    for (int r = 0; r < kRounds; r++) {
        std::size_t i = 0;
        for (const shpio::feature &f : l) {
            nBad += f.index() != i || f.get<std::string>("NAME") != RowText(7, static_cast<int>(i)) ||
                    f.geometry().points()[0].y != static_cast<double>(i);
            i++;
        }
        nBad += i != l.size();
        for (const shpio::feature &f : l.features(shpio::on_damaged::mark))
            nBad += f.damaged();
        nBad += l[static_cast<std::size_t>(r) % l.size()].get<std::int64_t>("N") != 7000 + r % kShapes;
        int nInBox = 0;
        for (const shpio::feature &f : l.within({0, 10, 100, 19}))
            nInBox += f.get<std::int64_t>("N") == 7000 + static_cast<std::int64_t>(f.index());
        nBad += nInBox != 10;
    }
    return nBad;
}

TEST(Threads, CxxThreadsShareOneConstLayer) {
    testutil::TempDir dir;
    const std::string sShared = dir / "shared";
    ASSERT_EQ(CxxOwnLayer(sShared, 7), 0);
    for (const shpio::access mode : {shpio::access::read, shpio::access::update}) {
        const shpio::layer l = shpio::layer::open(sShared, mode);
        std::vector<std::thread> aThreads;
        std::vector<int> anBad(kThreads, 0);
        std::atomic<bool> bGo{false};
        for (int t = 0; t < kThreads; t++) {
            aThreads.emplace_back([&, t] {
                while (!bGo.load())
                    std::this_thread::yield();
                try {
                    anBad[t] = CxxWalkShared(l);
                } catch (const shpio::error &) {
                    anBad[t] = -1;
                }
            });
        }
        bGo.store(true);
        for (std::thread &thread : aThreads)
            thread.join();
        for (int t = 0; t < kThreads; t++)
            EXPECT_EQ(anBad[t], 0) << "thread " << t;
    }
}

} // namespace
