// A disk that fills up: a child process writes under RLIMIT_FSIZE with
// SIGXFSZ ignored, so writes past the limit fail with EFBIG as they would on
// a full disk.  What the library reported written must survive.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "robust_util.h"

using robust::ShapePtr;

namespace {

constexpr rlim_t kFileSizeLimit = 4096;
constexpr int kPolygonRings = 3; // a 304-byte record
constexpr int kChildBroken = 255;

// Runs body() in a child whose files may not grow past kFileSizeLimit bytes
// and whose standard output goes to sStdout; returns its exit status, or -1.
template <class Body> int RunWithFileSizeLimit(const std::string &sStdout, Body body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        if (std::freopen(sStdout.c_str(), "w", stdout) == nullptr)
            _exit(kChildBroken);
        struct rlimit sLimit;
        if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0)
            _exit(kChildBroken);
        sLimit.rlim_cur = kFileSizeLimit;
        if (setrlimit(RLIMIT_FSIZE, &sLimit) != 0)
            _exit(kChildBroken);
        const int nStatus = body();
        std::fflush(stdout);
        _exit(nStatus);
    }
    int nWait = 0;
    if (pid < 0 || waitpid(pid, &nWait, 0) != pid || !WIFEXITED(nWait))
        return -1;
    return WEXITSTATUS(nWait);
}

std::string ReadText(const std::string &sPath) {
    const testutil::Bytes data = testutil::ReadFile(sPath);
    return std::string(data.begin(), data.end());
}

// Appends polygons until the disk is full.  Exit status: the number of
// records reported written, or kChildBroken when a rule was broken.
int AppendUntilFull(const std::string &sBase) {
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POLYGON);
    if (h == nullptr)
        return kChildBroken;
    int nWritten = 0;
    for (int i = 0; i < 100; i++) {
        ShapePtr s = robust::Squares(SHPT_POLYGON, kPolygonRings, i);
        const int iShape = SHPWriteObject(h, -1, s.get());
        if (iShape == -1)
            break;
        if (iShape != nWritten)
            return kChildBroken;
        nWritten++;
    }
    // After the failure: no phantom record, and the next append fails too.
    ShapePtr s = robust::Squares(SHPT_POLYGON, kPolygonRings, 99);
    if (h->nRecords != nWritten || SHPWriteObject(h, -1, s.get()) != -1 || h->nRecords != nWritten)
        return kChildBroken;
    // A replacement that fits its record's place still reaches the file.
    ShapePtr first = robust::Squares(SHPT_POLYGON, kPolygonRings, 1000);
    if (nWritten > 0 && SHPWriteObject(h, 0, first.get()) != 0)
        return kChildBroken;
    SHPClose(h);
    return nWritten;
}

TEST(WriteFailure, FullDiskFailsAppendWithMessageAndKeepsRecordsWritten) {
    testutil::TempDir dir;
    const std::string sBase = dir / "layer";
    const std::string sStdout = dir / "stdout.txt";
    const int nWritten = RunWithFileSizeLimit(sStdout, [&] { return AppendUntilFull(sBase); });
    ASSERT_NE(nWritten, kChildBroken) << ReadText(sStdout);
    ASSERT_GT(nWritten, 0);
    ASSERT_LT(nWritten, 100) << "the file size limit was never reached";
    EXPECT_NE(ReadText(sStdout).find("Error in fseek() or fwrite().\n"), std::string::npos);

    // The headers and the index were rewritten for exactly those records.
    const int nRecordBytes = 52 + 4 * kPolygonRings + 16 * 5 * kPolygonRings;
    const testutil::Bytes shp = testutil::ReadFile(sBase + ".shp");
    const testutil::Bytes shx = testutil::ReadFile(sBase + ".shx");
    ASSERT_GE(shp.size(), 100u);
    EXPECT_EQ(testutil::BE32(shp, 24), static_cast<uint32_t>((100 + nWritten * nRecordBytes) / 2));
    ASSERT_EQ(shx.size(), 100u + 8u * static_cast<unsigned>(nWritten));
    EXPECT_EQ(testutil::BE32(shx, 24), static_cast<uint32_t>(50 + 4 * nWritten));

    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nRecords, nWritten);
    for (int i = 0; i < nWritten; i++) {
        ShapePtr expected = robust::Squares(SHPT_POLYGON, kPolygonRings, i == 0 ? 1000 : i);
        ShapePtr back(SHPReadObject(h, i));
        robust::ExpectSameShape(expected.get(), back.get());
    }
    SHPClose(h);
}

} // namespace
