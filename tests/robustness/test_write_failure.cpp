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
// and whose standard output goes to sStdout (standard error to
// sStdout.stderr); returns its exit status, or -1.
template <class Body> int RunWithFileSizeLimit(const std::string &sStdout, Body body,
                                               rlim_t nLimit = kFileSizeLimit) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        if (std::freopen(sStdout.c_str(), "w", stdout) == nullptr ||
            std::freopen((sStdout + ".stderr").c_str(), "w", stderr) == nullptr)
            _exit(kChildBroken);
        struct rlimit sLimit;
        if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0)
            _exit(kChildBroken);
        sLimit.rlim_cur = nLimit;
        if (setrlimit(RLIMIT_FSIZE, &sLimit) != 0)
            _exit(kChildBroken);
        const int nStatus = body();
        std::fflush(nullptr);
        _exit(nStatus);
    }
    int nWait = 0;
    if (pid < 0 || waitpid(pid, &nWait, 0) != pid || !WIFEXITED(nWait))
        return -1;
    return WEXITSTATUS(nWait);
}

// In the child: room again, as when space has been freed on the disk.
bool LiftFileSizeLimit() {
    struct rlimit sLimit;
    if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0)
        return false;
    sLimit.rlim_cur = sLimit.rlim_max;
    return setrlimit(RLIMIT_FSIZE, &sLimit) == 0;
}

std::string ReadText(const std::string &sPath) {
    const testutil::Bytes data = testutil::ReadFile(sPath);
    return std::string(data.begin(), data.end());
}

constexpr int kAppendedAfterFull = 2; // once there is room again
double AppendedAfterFullBase(int i) { return 500 + i; }

// Appends polygons until the disk is full, then, with room again, a few
// more.  Exit status: the number of records reported written before the
// disk was full, or kChildBroken when a rule was broken.
int AppendUntilFull(const std::string &sBase) {
    SHPHandle h = SHPCreate(sBase.c_str(), SHPT_POLYGON);
    if (h == nullptr)
        return kChildBroken;
    int nWritten = 0;
    for (int i = 0; i < 100; i++) {
        ShapePtr s = robust::Squares(SHPT_POLYGON, kPolygonRings, i);
        const int iShape = SHPWriteObject(h, -1, s.get());
        if (iShape == -1) {
            // The reason says why and names the file.
            if (SHPIOGetLastError() != SHPIO_ERR_NO_SPACE ||
                std::string(SHPIOGetLastErrorMessage()).find(sBase + ".shp: record ") != 0) {
                std::printf("reason %d: %s\n", SHPIOGetLastError(), SHPIOGetLastErrorMessage());
                return kChildBroken;
            }
            break;
        }
        if (iShape != nWritten)
            return kChildBroken;
        nWritten++;
    }
    if (h->nRecords != nWritten)
        return kChildBroken; // a phantom record
    // A replacement that fits its record's place still reaches the file.
    ShapePtr first = robust::Squares(SHPT_POLYGON, kPolygonRings, 1000);
    if (nWritten > 0 && SHPWriteObject(h, 0, first.get()) != 0)
        return kChildBroken;
    // The next append fails too, and counts nothing.
    ShapePtr s = robust::Squares(SHPT_POLYGON, kPolygonRings, 99);
    if (SHPWriteObject(h, -1, s.get()) != -1 || h->nRecords != nWritten)
        return kChildBroken;
    // With room again, straight after that failure, appends carry on where
    // the records reported written end: the partial bytes of the failed
    // writes are no part of any record.
    if (!LiftFileSizeLimit())
        return kChildBroken;
    for (int i = 0; i < kAppendedAfterFull; i++) {
        ShapePtr more = robust::Squares(SHPT_POLYGON, kPolygonRings, AppendedAfterFullBase(i));
        if (SHPWriteObject(h, -1, more.get()) != nWritten + i)
            return kChildBroken;
    }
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
    // The message goes to standard error: standard output is the caller's.
    EXPECT_EQ(ReadText(sStdout), "");
    EXPECT_NE(ReadText(sStdout + ".stderr").find("Error in fseek() or fwrite().\n"), std::string::npos);

    // The headers and the index were rewritten for exactly those records,
    // the ones appended with room again back to back after them.
    const int nRecords = nWritten + kAppendedAfterFull;
    const int nRecordBytes = 52 + 4 * kPolygonRings + 16 * 5 * kPolygonRings;
    const testutil::Bytes shp = testutil::ReadFile(sBase + ".shp");
    const testutil::Bytes shx = testutil::ReadFile(sBase + ".shx");
    ASSERT_GE(shp.size(), 100u);
    EXPECT_EQ(testutil::BE32(shp, 24), static_cast<uint32_t>((100 + nRecords * nRecordBytes) / 2));
    EXPECT_EQ(shp.size(), 2 * size_t{testutil::BE32(shp, 24)});
    ASSERT_EQ(shx.size(), 100u + 8u * static_cast<unsigned>(nRecords));
    EXPECT_EQ(testutil::BE32(shx, 24), static_cast<uint32_t>(50 + 4 * nRecords));

    SHPHandle h = SHPOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    int nEntities = 0;
    SHPGetInfo(h, &nEntities, nullptr, nullptr, nullptr);
    EXPECT_EQ(nEntities, nRecords);
    for (int i = 0; i < nRecords; i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        const double dfBase = i == 0 ? 1000 : i < nWritten ? i : AppendedAfterFullBase(i - nWritten);
        ShapePtr expected = robust::Squares(SHPT_POLYGON, kPolygonRings, dfBase);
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
    if (iFailed >= 0 && (SHPIOGetLastError() != SHPIO_ERR_NO_SPACE ||
                         std::string(SHPIOGetLastErrorMessage()).find(sBase + ".dbf: ") != 0)) {
        std::printf("reason %d: %s\n", SHPIOGetLastError(), SHPIOGetLastErrorMessage());
        return kChildBroken;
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
    ASSERT_NE(iFailed, kChildBroken) << ReadText(sStdout);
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

// A disk too full for even the header: the first write reports it, and the
// header stays pending, so that a write with room again puts it in.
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
            if (DBFWriteStringAttribute(h, 0, 0, "first") != 0 || DBFGetRecordCount(h) != 0)
                return 1;
            if (!LiftFileSizeLimit())
                return kChildBroken;
            if (DBFWriteStringAttribute(h, 0, 0, "second") != 1 || DBFGetRecordCount(h) != 1)
                return 2;
            DBFClose(h);
            return 0;
        },
        40);
    ASSERT_NE(nStatus, 1) << "the write must fail and append nothing";
    ASSERT_NE(nStatus, 2) << "with room again, the write must succeed";
    ASSERT_EQ(nStatus, 0);

    // The whole header, the descriptor and the record, as a table written
    // on a disk with room throughout would hold them.
    const testutil::Bytes dbf = testutil::ReadFile(sBase + ".dbf");
    ASSERT_EQ(dbf.size(), 65u + kTextWidth + 1);
    EXPECT_EQ(testutil::LE32(dbf, 4), 1u);
    EXPECT_EQ(dbf[8] | dbf[9] << 8, 65);
    EXPECT_EQ(dbf[10] | dbf[11] << 8, kTextWidth + 1);
    EXPECT_EQ(dbf[64], 0x0D);
    DBFHandle h = DBFOpen(sBase.c_str(), "rb");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DBFGetFieldCount(h), 1);
    char szName[12];
    int nWidth = 0, nDecimals = -1;
    EXPECT_EQ(DBFGetFieldInfo(h, 0, szName, &nWidth, &nDecimals), DBFT_STRING);
    EXPECT_STREQ(szName, "TEXT");
    EXPECT_EQ(nWidth, kTextWidth);
    EXPECT_EQ(nDecimals, 0);
    ASSERT_EQ(DBFGetRecordCount(h), 1);
    const char *pszText = DBFReadStringAttribute(h, 0, 0);
    ASSERT_NE(pszText, nullptr);
    EXPECT_STREQ(pszText, "second");
    DBFClose(h);
}

} // namespace
