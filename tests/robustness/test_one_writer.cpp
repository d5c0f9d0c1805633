// One writer per layer: while an update handle is open on a .shp/.shx pair
// or a .dbf, every other update open or create of it is refused, in this
// process, on other threads and in other processes; read-only opens are
// never refused.  Two writers used to lose one's records: each wrote back
// its own index and record count at close.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "robust_util.h"

using robust::ShapePtr;

namespace {

constexpr int kShapes = 3;

// A point layer of kShapes points and a one-field table of as many rows.
void WriteLayer(const std::string &sBase) {
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POINT);
    ASSERT_NE(h, nullptr);
    DBFHandle d = DBFCreate(sBase.c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(DBFAddField(d, "ID", DBFT_INTEGER, 5, 0), 0);
    for (int i = 0; i < kShapes; i++) {
        ShapePtr s = robust::Point(SHPT_POINT, i, i, 0, 0);
        ASSERT_EQ(SHPWriteObject(h, -1, s.get()), i);
        ASSERT_EQ(DBFWriteIntegerAttribute(d, i, 0, i), 1);
    }
    SHPClose(h);
    DBFClose(d);
}

struct LayerBytes {
    testutil::Bytes shp, shx, dbf;
    bool operator==(const LayerBytes &) const = default;
};

LayerBytes ReadLayer(const std::string &sBase) {
    return {testutil::ReadFile(sBase + ".shp"), testutil::ReadFile(sBase + ".shx"),
            testutil::ReadFile(sBase + ".dbf")};
}

// Every way to get a second update handle on the layer; the number that
// succeeded (each one is closed at once).
int SecondWritersOpened(const std::string &sBase) {
    int nOpened = 0;
    for (const char *pszMode : {"rb+", "r+b", "r+"}) {
        SHPHandle h = SHPOpen(sBase.c_str(), pszMode);
        DBFHandle d = DBFOpen(sBase.c_str(), pszMode);
        nOpened += (h != nullptr) + (d != nullptr);
        SHPClose(h);
        DBFClose(d);
    }
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POINT);
    DBFHandle d = DBFCreate(sBase.c_str());
    nOpened += (h != nullptr) + (d != nullptr);
    SHPClose(h);
    DBFClose(d);
    return nOpened;
}

// Read-only handles open, and see kShapes records.
bool ReadersOpen(const std::string &sBase) {
    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    DBFHandle d = DBFOpen(sBase.c_str(), "rb");
    const bool bOk = h != nullptr && d != nullptr && h->nRecords >= kShapes && DBFGetRecordCount(d) >= kShapes;
    SHPClose(h);
    DBFClose(d);
    return bOk;
}

// The user's case: two update handles on one layer, each appending a shape
// and a row.  The second is refused, so nothing the first writes is lost.
TEST(OneWriter, SecondUpdateHandleInThisProcessIsRefused) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    WriteLayer(sBase);

    SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
    DBFHandle d = DBFOpen(sBase.c_str(), "rb+");
    ASSERT_NE(h, nullptr);
    ASSERT_NE(d, nullptr);
    const LayerBytes before = ReadLayer(sBase);
    EXPECT_EQ(SecondWritersOpened(sBase), 0);
    EXPECT_EQ(DBFCloneEmpty(d, sBase.c_str()), nullptr); // onto itself
    EXPECT_TRUE(ReadersOpen(sBase));
    EXPECT_TRUE(ReadLayer(sBase) == before) << "a refused open or create changed the files";

    ShapePtr s = robust::Point(SHPT_POINT, 9, 9, 0, 0);
    EXPECT_EQ(SHPWriteObject(h, -1, s.get()), kShapes);
    EXPECT_EQ(DBFWriteIntegerAttribute(d, kShapes, 0, 9), 1);
    SHPClose(h);
    DBFClose(d);

    // Closed: the next writer gets the layer, and appends after the first.
    h = SHPOpen(sBase.c_str(), "rb+");
    d = DBFOpen(sBase.c_str(), "rb+");
    ASSERT_NE(h, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(SHPWriteObject(h, -1, s.get()), kShapes + 1);
    EXPECT_EQ(DBFWriteIntegerAttribute(d, kShapes + 1, 0, 10), 1);
    SHPClose(h);
    DBFClose(d);

    const LayerBytes after = ReadLayer(sBase);
    EXPECT_EQ(after.shx.size(), 100u + 8 * (kShapes + 2));
    EXPECT_EQ(after.shp.size(), 100u + 28 * (kShapes + 2));
    ASSERT_GE(after.dbf.size(), 8u);
    EXPECT_EQ(testutil::LE32(after.dbf, 4), static_cast<uint32_t>(kShapes + 2));
}

// A writer in another process holds the layer: every update open or create
// here is refused and changes nothing; reading works.  Once it has closed,
// the layer can be opened for update again.
TEST(OneWriter, UpdateHandleInAnotherProcessIsRespected) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    WriteLayer(sBase);
    int afdReady[2], afdDone[2];
    ASSERT_EQ(pipe(afdReady), 0);
    ASSERT_EQ(pipe(afdDone), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child: open for update, say so, wait for the word to close.
        SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
        DBFHandle d = DBFOpen(sBase.c_str(), "rb+");
        const char chState = h != nullptr && d != nullptr ? 'y' : 'n';
        char ch = 0;
        const bool bTalked = write(afdReady[1], &chState, 1) == 1 && read(afdDone[0], &ch, 1) == 1;
        SHPClose(h);
        DBFClose(d);
        _exit(bTalked && chState == 'y' ? 0 : 1);
    }
    close(afdReady[1]);
    close(afdDone[0]);
    char chState = 0;
    ASSERT_EQ(read(afdReady[0], &chState, 1), 1);
    EXPECT_EQ(chState, 'y') << "the other process could not open the layer for update";

    const LayerBytes before = ReadLayer(sBase);
    EXPECT_EQ(SecondWritersOpened(sBase), 0);
    EXPECT_TRUE(ReadersOpen(sBase));
    EXPECT_TRUE(ReadLayer(sBase) == before) << "a refused open or create changed the files";

    ASSERT_EQ(write(afdDone[1], "x", 1), 1);
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    close(afdReady[0]);
    close(afdDone[1]);

    SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
    DBFHandle d = DBFOpen(sBase.c_str(), "rb+");
    EXPECT_NE(h, nullptr);
    EXPECT_NE(d, nullptr);
    SHPClose(h);
    DBFClose(d);
}

// Threads racing to open one layer for update: exactly one wins the pair
// and one the table, however the opens interleave; readers on other
// threads are never refused meanwhile.  (Calls into the table functions
// are serialised, as the library requires.)
TEST(Threads, RacingUpdateOpensLeaveOneWriter) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    WriteLayer(sBase);
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::mutex tableCalls;
    for (int r = 0; r < kRounds; r++) {
        std::latch start(kThreads), tried(kThreads);
        std::atomic<int> nShapeWriters{0}, nTableWriters{0}, nReadersRefused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                if (t % 2 == 0) {
                    SHPHandle h = SHPOpen(sBase.c_str(), "rb+");
                    DBFHandle d;
                    {
                        std::lock_guard<std::mutex> lock(tableCalls);
                        d = DBFOpen(sBase.c_str(), "rb+");
                    }
                    nShapeWriters += h != nullptr;
                    nTableWriters += d != nullptr;
                    tried.arrive_and_wait(); // hold until every thread tried
                    SHPClose(h);
                    std::lock_guard<std::mutex> lock(tableCalls);
                    DBFClose(d);
                } else {
                    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
                    DBFHandle d;
                    {
                        std::lock_guard<std::mutex> lock(tableCalls);
                        d = DBFOpen(sBase.c_str(), "rb");
                    }
                    nReadersRefused += (h == nullptr) + (d == nullptr);
                    tried.arrive_and_wait();
                    SHPClose(h);
                    std::lock_guard<std::mutex> lock(tableCalls);
                    DBFClose(d);
                }
            });
        }
        for (std::thread &th : threads)
            th.join();
        EXPECT_EQ(nShapeWriters.load(), 1) << "round " << r;
        EXPECT_EQ(nTableWriters.load(), 1) << "round " << r;
        EXPECT_EQ(nReadersRefused.load(), 0) << "round " << r;
    }
}

} // namespace
