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
template <class Body> int RunWithFileSizeLimit(const std::string &sStdout, Body body,
                                               rlim_t nLimit = kFileSizeLimit) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        if (std::freopen(sStdout.c_str(), "w", stdout) == nullptr)
            _exit(kChildBroken);
        struct rlimit sLimit;
        if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0)
            _exit(kChildBroken);
        sLimit.rlim_cur = nLimit;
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

// ---------------------------------------------------------------------------
// Attribute tables: values go to the one-record cache, and a record reaches
// the file when another record is selected or the table is closed.  The
// writer call that appends a record makes sure first that the disk will
// hold it, so the call for the record that does not fit is the one that
// fails, and the close cannot lose the cached one.

constexpr int kTextWidth = 100; // a 101-byte record

std::string RowText(int i) { return "row " + std::to_string(i) + " of a table that fills the disk"; }

// Appends one record per call until a writer fails.  Exit status: the
// index of the record whose write failed, or kChildBroken.
int AppendRowsUntilFull(const std::string &sBase) {
    DBFHandle h = DBFCreate(sBase.c_str());
    if (h == nullptr || DBFAddField(h, "TEXT", DBFT_STRING, kTextWidth, 0) != 0)
        return kChildBroken;
    int iFailed = -1;
    for (int i = 0; i < 100 && iFailed < 0; i++) {
        if (DBFWriteStringAttribute(h, i, 0, RowText(i).c_str()) != 1)
            iFailed = i;
    }
    // The failed call appended nothing, and a later one fails as well.
    if (iFailed < 0 || DBFGetRecordCount(h) != iFailed ||
        DBFWriteStringAttribute(h, iFailed, 0, "again") != 0)
        return kChildBroken;
    // Every record reported written reads back, the cached one and the
    // ones in the file.
    for (int i = iFailed - 1; i >= 0; i--) {
        const char *pszText = DBFReadStringAttribute(h, i, 0);
        if (pszText == nullptr || RowText(i) != pszText)
            return kChildBroken;
    }
    DBFClose(h);
    return iFailed;
}

TEST(WriteFailure, FullDiskFailsTheAttributeWriteWhoseRecordDoesNotFit) {
    testutil::TempDir dir;
    const std::string sBase = dir / "table";
    const std::string sStdout = dir / "stdout.txt";
    const int iFailed = RunWithFileSizeLimit(sStdout, [&] { return AppendRowsUntilFull(sBase); });
    ASSERT_NE(iFailed, kChildBroken);
    ASSERT_NE(iFailed, -1);
    // Header and descriptor: 65 bytes; a full record every 101 bytes.
    const int nFullRecords = static_cast<int>((kFileSizeLimit - 65) / (kTextWidth + 1));
    // The first failure is the call for the record that does not fit.
    EXPECT_EQ(iFailed, nFullRecords);

    DBFHandle h = DBFOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    // Every record reported written is in the file, the last one too.
    ASSERT_EQ(DBFGetRecordCount(h), iFailed);
    for (int i = 0; i < iFailed; i++) {
        const char *pszText = DBFReadStringAttribute(h, i, 0);
        ASSERT_NE(pszText, nullptr) << i;
        EXPECT_EQ(std::string(pszText), RowText(i));
    }
    DBFClose(h);
}

// A disk too full for even the header: the first write reports it.
TEST(WriteFailure, FullDiskFailsTheFirstAttributeWriteWhenTheHeaderCannotBeWritten) {
    testutil::TempDir dir;
    const std::string sBase = dir / "table";
    const std::string sStdout = dir / "stdout.txt";
    const int nStatus = RunWithFileSizeLimit(
        sStdout,
        [&] {
            DBFHandle h = DBFCreate(sBase.c_str());
            if (h == nullptr || DBFAddField(h, "TEXT", DBFT_STRING, kTextWidth, 0) != 0)
                return kChildBroken;
            const int nResult = DBFWriteStringAttribute(h, 0, 0, "first");
            const int nRecords = DBFGetRecordCount(h);
            DBFClose(h);
            return nResult * 10 + nRecords;
        },
        40);
    EXPECT_EQ(nStatus, 0) << "the write must fail and append nothing";
}

} // namespace
