// A writer killed with SIGKILL at a random moment: shpio recover then makes
// a layer that check passes and shpio::layer::open opens, holding a prefix
// of the features written, shape i with row i, none half-written and none
// made up.  The writers are the C functions and the C++ shpio::writer.
// (tests/interop reads such layers through pyshp too.)
#include <shpio.hpp>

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
// features until it is killed, through the C functions or shpio::writer.
[[noreturn]] void WriteUntilKilled(const std::string &layer, int fdReady, bool bCxx) {
    const char chReady = 'r';
    double adfX[8], adfY[8];
    if (bCxx) {
        shpio::writer w(layer, shpio::shape_type::arc,
                        {shpio::field::integer("ID", 10), shpio::field::number("VALUE", 16, 4),
                         shpio::field::text("NAME", 20)});
        if (write(fdReady, &chReady, 1) != 1)
            _exit(3);
        for (int i = 0; i < kMaxFeatures; i++) {
            std::vector<shpio::point> points;
            for (int k = 0; k < VerticesOf(i); k++)
                points.push_back({XOf(i, k), YOf(i, k)});
            w.add(shpio::shape::make_arc({points}), {i, i / 8.0, NameOf(i)});
        }
        _exit(6);
    }
    SHPHandle hSHP = SHPCreate(layer.c_str(), SHPT_ARC);
    DBFHandle hDBF = DBFCreate(layer.c_str());
    if (hSHP == nullptr || hDBF == nullptr || DBFAddField(hDBF, "ID", DBFT_INTEGER, 10, 0) != 0 ||
        DBFAddField(hDBF, "VALUE", DBFT_DOUBLE, 16, 4) != 1 || DBFAddField(hDBF, "NAME", DBFT_STRING, 20, 0) != 2)
        _exit(3);
    if (write(fdReady, &chReady, 1) != 1)
        _exit(3);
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
bool WriteAndKill(const std::string &layer, long nMicros, bool bCxx) {
    int afd[2];
    if (pipe(afd) != 0)
        return false;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(afd[0]);
        WriteUntilKilled(layer, afd[1], bCxx);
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

TEST(ToolCrashRecovery, RecoverMakesALayerEveryReaderOpensOfWhatAKilledWriterWrote) {
    std::mt19937 rng(20261221);
    std::uniform_int_distribution<long> delay(0, 60000);
    for (int trial = 0; trial < 6; trial++) {
        TempDir dir;
        const std::string layer = dir / "killed";
        const long nMicros = trial < 2 ? 0 : delay(rng);
        const bool bCxx = trial % 2 == 1;
        const std::string what = "trial " + std::to_string(trial) + (bCxx ? " (shpio::writer)" : " (C)") +
                                 ", killed after " + std::to_string(nMicros) + " us";
        ASSERT_TRUE(WriteAndKill(layer, nMicros, bCxx)) << what;

        const Result r = RunTool({"recover", layer});
        ASSERT_EQ(r.code, 0) << what << "\n" << r.out << r.err;
        const Result check = RunTool({"check", layer});
        EXPECT_EQ(check.code, 0) << what << "\n" << check.out << check.err;

        shpio::layer l = shpio::layer::open(layer);
        ASSERT_TRUE(l.has_shapes() && l.has_table()) << what;
        std::size_t n = 0;
        for (const shpio::feature &f : l) {
            const int i = static_cast<int>(f.index());
            const auto points = f.geometry().points();
            ASSERT_EQ(points.size(), static_cast<std::size_t>(VerticesOf(i))) << what << ", shape " << i;
            for (int k = 0; k < VerticesOf(i); k++)
                ASSERT_EQ(points[static_cast<std::size_t>(k)], (shpio::point{XOf(i, k), YOf(i, k)})) << what;
            ASSERT_EQ(f.get<std::int64_t>("ID"), i) << what;
            ASSERT_EQ(f.get<double>("VALUE"), i / 8.0) << what;
            ASSERT_EQ(f.get<std::string>("NAME"), NameOf(i)) << what;
            n++;
        }
        EXPECT_EQ(n, l.size()) << what;
        std::printf("  %s: %zu features recovered\n", what.c_str(), n);
    }
}

} // namespace
