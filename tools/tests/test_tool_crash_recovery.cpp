// A writer killed with SIGKILL at a random moment: shpio rebuild-index then
// makes a readable layer holding a prefix of the records written, none
// half-written and none made up, with the table's record count matching
// the whole records its file holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "tool_test_util.h"

using namespace tooltest;
using testutil::TempDir;

namespace {

constexpr int kMaxFeatures = 5000000;

// Arc i: 2 to 6 vertices, so that records differ in length and stream
// buffers end inside records.
int VerticesOf(int i) { return 2 + i % 5; }
double XOf(int i, int k) { return i + 0.125 * k; }
double YOf(int i, int k) { return -0.5 * i - k; }
std::string NameOf(int i) { return "row " + std::to_string(i); }

// The child: creates the layer, says so through the pipe, then writes
// features until it is killed.
[[noreturn]] void WriteUntilKilled(const std::string &layer, int fdReady) {
    SHPHandle hSHP = SHPCreate(layer.c_str(), SHPT_ARC);
    DBFHandle hDBF = DBFCreate(layer.c_str());
    if (hSHP == nullptr || hDBF == nullptr || DBFAddField(hDBF, "ID", DBFT_INTEGER, 10, 0) != 0 ||
        DBFAddField(hDBF, "VALUE", DBFT_DOUBLE, 16, 4) != 1 || DBFAddField(hDBF, "NAME", DBFT_STRING, 20, 0) != 2)
        _exit(3);
    const char chReady = 'r';
    if (write(fdReady, &chReady, 1) != 1)
        _exit(3);
    double adfX[8], adfY[8];
    for (int i = 0; i < kMaxFeatures; i++) {
        const int n = VerticesOf(i);
        for (int k = 0; k < n; k++) {
            adfX[k] = XOf(i, k);
            adfY[k] = YOf(i, k);
        }
        SHPObject *psShape = SHPCreateSimpleObject(SHPT_ARC, n, adfX, adfY, nullptr);
        if (psShape == nullptr || SHPWriteObject(hSHP, -1, psShape) != i)
            _exit(4);
        SHPDestroyObject(psShape);
        if (DBFWriteIntegerAttribute(hDBF, i, 0, i) != 1 || DBFWriteDoubleAttribute(hDBF, i, 1, i / 8.0) != 1 ||
            DBFWriteStringAttribute(hDBF, i, 2, NameOf(i).c_str()) != 1)
            _exit(5);
    }
    _exit(6);
}

// Start a writer and kill it after nMicros microseconds of writing.
bool WriteAndKill(const std::string &layer, long nMicros) {
    int afd[2];
    if (pipe(afd) != 0)
        return false;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(afd[0]);
        WriteUntilKilled(layer, afd[1]);
    }
    close(afd[1]);
    char ch = 0;
    const bool bReady = pid > 0 && read(afd[0], &ch, 1) == 1;
    close(afd[0]);
    if (pid <= 0)
        return false;
    if (bReady) {
        const struct timespec sDelay = {nMicros / 1000000, (nMicros % 1000000) * 1000};
        nanosleep(&sDelay, nullptr);
    }
    kill(pid, SIGKILL);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    return bReady && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL;
}

TEST(ToolCrashRecovery, RebuildIndexRecoversAPrefixOfWhatAKilledWriterWrote) {
    std::mt19937 rng(20261221);
    std::uniform_int_distribution<long> delay(0, 80000);
    for (int trial = 0; trial < 8; trial++) {
        TempDir dir;
        const std::string layer = dir / "killed";
        const long nMicros = trial == 0 ? 0 : delay(rng);
        ASSERT_TRUE(WriteAndKill(layer, nMicros)) << "trial " << trial;

        const Result r = RunTool({"rebuild-index", layer});
        ASSERT_EQ(r.code, 0) << "trial " << trial << ", killed after " << nMicros << " us\n" << r.out << r.err;

        SHPHandle hSHP = SHPOpen(layer.c_str(), "rb");
        ASSERT_NE(hSHP, nullptr) << "trial " << trial;
        int nShapes = 0;
        SHPGetInfo(hSHP, &nShapes, nullptr, nullptr, nullptr);
        for (int i = 0; i < nShapes; i++) {
            SHPObject *psShape = SHPReadObject(hSHP, i);
            ASSERT_NE(psShape, nullptr) << "trial " << trial << ", shape " << i << " of " << nShapes;
            ASSERT_EQ(psShape->nVertices, VerticesOf(i)) << "shape " << i;
            for (int k = 0; k < psShape->nVertices; k++) {
                EXPECT_EQ(psShape->padfX[k], XOf(i, k)) << "shape " << i;
                EXPECT_EQ(psShape->padfY[k], YOf(i, k)) << "shape " << i;
            }
            SHPDestroyObject(psShape);
        }
        SHPClose(hSHP);

        DBFHandle hDBF = DBFOpen(layer.c_str(), "rb");
        if (hDBF == nullptr) {
            // Killed before the table's first write: its header was still
            // pending, and the file holds the one byte of a new table.
            EXPECT_EQ(std::filesystem::file_size(layer + ".dbf"), 1u) << "trial " << trial << "\n" << r.out;
            std::printf("  killed after %ld us: %d shapes recovered, the table not yet written\n", nMicros, nShapes);
            continue;
        }
        const int nRows = DBFGetRecordCount(hDBF);
        // The table holds exactly its whole records.
        const int64_t nDbfBytes = static_cast<int64_t>(std::filesystem::file_size(layer + ".dbf"));
        EXPECT_EQ((nDbfBytes - hDBF->nHeaderLength) / hDBF->nRecordLength, nRows) << "trial " << trial;
        for (int i = 0; i < nRows; i++) {
            ASSERT_EQ(DBFReadIntegerAttribute(hDBF, i, 0), i) << "row " << i;
            ASSERT_EQ(DBFReadDoubleAttribute(hDBF, i, 1), i / 8.0) << "row " << i;
            ASSERT_STREQ(DBFReadStringAttribute(hDBF, i, 2), NameOf(i).c_str()) << "row " << i;
        }
        DBFClose(hDBF);
        std::printf("  killed after %ld us: %d shapes and %d rows recovered\n", nMicros, nShapes, nRows);
    }
}

} // namespace
