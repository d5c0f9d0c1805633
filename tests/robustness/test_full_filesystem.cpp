// Writers on a disk that fills up: a child process mounts a small tmpfs in a
// mount namespace of its own (or writes under RLIMIT_FSIZE), writes a layer
// and its table until each stops at its first failure, closes both, opens
// them again and checks that every shape and record reported written reads
// back with its values, and that no file ever held more than was written.
// Some cases close half way and append the rest through handles opened for
// update, on a disk that may already be full.  Each case runs with space
// reserved ahead of the writes and, as on a filesystem that cannot
// reserve, flushed record by record.  Where the machine does not let the
// test mount, the tmpfs cases are skipped with a message.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "filespace.h"
#include "robust_util.h"

using robust::ShapePtr;

namespace {

constexpr int kChildSkipped = 77;
constexpr int kChildBroken = 1;

// The values of shape and record i.
double PointX(int i) { return 1000.0 + i * 0.5; }
double PointY(int i) { return -2000.0 - i * 0.25; }
std::string NameOf(int i) { return "feature " + std::to_string(i); }

enum class Limit { kTmpfs, kFileSize };

struct Case {
    const char *pszName;
    Limit eLimit;
    int nSizeKiB;    // of the tmpfs, or the file size limit
    int nFeatures;   // attempted
    int nShapeType;  // SHPT_POINT or SHPT_POLYGON
    bool bReopen = false; // half written, closed, the rest appended after reopening
};

// Bytes a file holds on disk and as its size: neither may run ahead of
// what was written (nWritten).  The blocks of the last page are allowed.
bool HoldsNoMoreThan(const std::string &sPath, int64_t nWritten, bool bBlocksToo) {
    struct stat st;
    if (stat(sPath.c_str(), &st) != 0)
        return false;
    const int64_t nPageRounded = (nWritten + 4095) / 4096 * 4096;
    const bool bOk = st.st_size <= nWritten && (!bBlocksToo || st.st_blocks * 512 <= nPageRounded + 4096);
    if (!bOk)
        std::printf("%s: size %lld, %lld bytes of blocks, %lld bytes written\n", sPath.c_str(),
                    static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks) * 512,
                    static_cast<long long>(nWritten));
    return bOk;
}

ShapePtr ShapeOf(int nShapeType, int i) {
    if (nShapeType == SHPT_POLYGON)
        return robust::Squares(SHPT_POLYGON, 2, i);
    return robust::Point(SHPT_POINT, PointX(i), PointY(i), 0, 0);
}

// Append shapes and records until each stops at its first failure or
// counts nUpTo; nShapes and nRows count those reported written.  False when
// a shape came back with the wrong index.
bool AppendUntilFull(SHPHandle hSHP, DBFHandle hDBF, int nShapeType, int nUpTo, int &nShapes, int &nRows) {
    bool bShapesFull = false;
    bool bRowsFull = false;
    while ((!bShapesFull && nShapes < nUpTo) || (!bRowsFull && nRows < nUpTo)) {
        if (!bShapesFull && nShapes < nUpTo) {
            ShapePtr s = ShapeOf(nShapeType, nShapes);
            const int iShape = SHPWriteObject(hSHP, -1, s.get());
            if (iShape == -1)
                bShapesFull = true;
            else if (iShape != nShapes++)
                return false;
        }
        if (!bRowsFull && nRows < nUpTo) {
            // A record counts as written when all its values were.
            const int i = nRows;
            const bool bRow = DBFWriteIntegerAttribute(hDBF, i, 0, i) == 1 &&
                              DBFWriteDoubleAttribute(hDBF, i, 1, i / 4.0) == 1 &&
                              DBFWriteStringAttribute(hDBF, i, 2, NameOf(i).c_str()) == 1;
            if (bRow)
                nRows++;
            else
                bRowsFull = true;
        }
    }
    return true;
}

// In the child, with pszDir on a fresh tmpfs: write, close, reopen, check.
// A case that reopens writes half its features (or until the disk is
// full), closes, and appends the rest through handles opened for update,
// whose first append may meet a disk that is already full.  Prints one
// line of counts; the exit status says whether every shape and record
// reported written came back.
int WriteAndCheck(const Case &c, const std::string &sBase) {
    SHPHandle hSHP = SHPCreate(sBase.c_str(), c.nShapeType);
    DBFHandle hDBF = DBFCreate(sBase.c_str());
    if (hSHP == nullptr || hDBF == nullptr || DBFAddField(hDBF, "ID", DBFT_INTEGER, 10, 0) != 0 ||
        DBFAddField(hDBF, "VALUE", DBFT_DOUBLE, 16, 4) != 1 || DBFAddField(hDBF, "NAME", DBFT_STRING, 24, 0) != 2) {
        std::printf("cannot create the layer\n");
        return kChildBroken;
    }
    int nShapes = 0;
    int nRows = 0;
    if (!AppendUntilFull(hSHP, hDBF, c.nShapeType, c.bReopen ? c.nFeatures / 2 : c.nFeatures, nShapes, nRows))
        return kChildBroken;
    if (c.bReopen) {
        SHPClose(hSHP);
        DBFClose(hDBF);
        hSHP = SHPOpen(sBase.c_str(), "r+b");
        hDBF = DBFOpen(sBase.c_str(), "r+b");
        if (hSHP == nullptr || hDBF == nullptr || hSHP->nRecords != nShapes || DBFGetRecordCount(hDBF) != nRows) {
            std::printf("cannot reopen the layer for update\n");
            return kChildBroken;
        }
        if (!AppendUntilFull(hSHP, hDBF, c.nShapeType, c.nFeatures, nShapes, nRows))
            return kChildBroken;
    }
    // Before the close: no file's size runs ahead of its data.
    bool bSizesSound = HoldsNoMoreThan(sBase + ".shp", hSHP->nFileSize, false) &&
                       HoldsNoMoreThan(sBase + ".shx", 100 + 8 * static_cast<int64_t>(hSHP->nRecords), false) &&
                       HoldsNoMoreThan(sBase + ".dbf",
                                       hDBF->nHeaderLength + static_cast<int64_t>(hDBF->nRecords) * hDBF->nRecordLength,
                                       false);
    const int64_t nShpBytes = hSHP->nFileSize;
    const int64_t nDbfBytes = hDBF->nHeaderLength + static_cast<int64_t>(hDBF->nRecords) * hDBF->nRecordLength;
    SHPClose(hSHP);
    DBFClose(hDBF);
    // After it: the space reserved ahead was given back.
    bSizesSound = bSizesSound && HoldsNoMoreThan(sBase + ".shp", nShpBytes, true) &&
                  HoldsNoMoreThan(sBase + ".shx", 100 + 8 * static_cast<int64_t>(nShapes), true) &&
                  HoldsNoMoreThan(sBase + ".dbf", nDbfBytes, true);

    int nUnreadable = 0;
    int nLost = 0;
    hSHP = SHPOpen(sBase.c_str(), "rb");
    int nShapesBack = -1;
    if (hSHP != nullptr) {
        SHPGetInfo(hSHP, &nShapesBack, nullptr, nullptr, nullptr);
        for (int i = 0; i < nShapes; i++) {
            ShapePtr expected = ShapeOf(c.nShapeType, i);
            ShapePtr back(SHPReadObject(hSHP, i));
            const bool bSame = back && back->nVertices == expected->nVertices &&
                               back->padfX[back->nVertices - 1] == expected->padfX[expected->nVertices - 1] &&
                               back->padfY[0] == expected->padfY[0];
            nUnreadable += bSame ? 0 : 1;
        }
        SHPClose(hSHP);
    } else {
        nUnreadable = nShapes;
    }
    hDBF = DBFOpen(sBase.c_str(), "rb");
    int nRowsBack = -1;
    if (hDBF != nullptr) {
        nRowsBack = DBFGetRecordCount(hDBF);
        for (int i = 0; i < nRows; i++) {
            const char *pszName = DBFReadStringAttribute(hDBF, i, 2);
            const bool bSame = pszName != nullptr && NameOf(i) == pszName && DBFReadIntegerAttribute(hDBF, i, 0) == i &&
                               DBFReadDoubleAttribute(hDBF, i, 1) == i / 4.0;
            nLost += bSame ? 0 : 1;
        }
        DBFClose(hDBF);
    } else {
        nLost = nRows;
    }
    std::printf("%s: %d shapes reported written, %d in the index, %d unreadable; %d rows reported written, %d in "
                "the table, %d lost\n",
                c.pszName, nShapes, nShapesBack, nUnreadable, nRows, nRowsBack, nLost);
    const bool bFilled = nShapes < c.nFeatures || nRows < c.nFeatures;
    const bool bExpectFull = c.nFeatures > 1000;
    if (bFilled != bExpectFull)
        std::printf("the filesystem %s\n", bFilled ? "filled up unexpectedly" : "never filled up");
    return nUnreadable == 0 && nLost == 0 && nShapesBack == nShapes && nRowsBack == nRows &&
                   bFilled == bExpectFull && bSizesSound
               ? 0
               : kChildBroken;
}

// The limit of the case, in the child: a file size limit, or a tmpfs of
// the case's size on sDir in a mount namespace of the child's own.
int SetUpLimit(const Case &c, const std::string &sDir) {
    if (c.eLimit == Limit::kFileSize) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit sLimit;
        if (getrlimit(RLIMIT_FSIZE, &sLimit) != 0)
            return kChildBroken;
        sLimit.rlim_cur = static_cast<rlim_t>(c.nSizeKiB) * 1024;
        return setrlimit(RLIMIT_FSIZE, &sLimit) == 0 ? 0 : kChildBroken;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("no mount namespace of our own (%s)\n", std::strerror(errno));
        return kChildSkipped;
    }
    const std::string sOptions = "size=" + std::to_string(c.nSizeKiB) + "k";
    if (mount("tmpfs", sDir.c_str(), "tmpfs", 0, sOptions.c_str()) != 0) {
        std::printf("cannot mount a tmpfs (%s)\n", std::strerror(errno));
        return kChildSkipped;
    }
    return 0;
}

// Runs the case in a child.  Returns the child's exit status; its output
// lands in sLog.
int RunLimited(const Case &c, bool bReserve, const std::string &sDir, const std::string &sLog) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen(sLog.c_str(), "w", stdout) == nullptr)
            _exit(kChildBroken);
        ShpioTurnOffReservations(bReserve ? 0 : 1);
        const int nSetUp = SetUpLimit(c, sDir);
        if (nSetUp != 0) {
            std::fflush(stdout);
            _exit(nSetUp);
        }
        const int nStatus = WriteAndCheck(c, sDir + "/layer");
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

TEST(FullFilesystem, EveryShapeAndRecordReportedWrittenReadsBackAfterClose) {
    const Case aCases[] = {
        {"tmpfs 1 MB, 300,000 points", Limit::kTmpfs, 1024, 300000, SHPT_POINT},
        {"tmpfs 3 MB, 300,000 points", Limit::kTmpfs, 3 * 1024, 300000, SHPT_POINT},
        {"tmpfs 8 MB, 300,000 points", Limit::kTmpfs, 8 * 1024, 300000, SHPT_POINT},
        {"tmpfs 1 MB, 100,000 polygons", Limit::kTmpfs, 1024, 100000, SHPT_POLYGON},
        {"tmpfs 1 MB, 10 points", Limit::kTmpfs, 1024, 10, SHPT_POINT},
        {"file size limit 1 MB, 300,000 points", Limit::kFileSize, 1024, 300000, SHPT_POINT},
        {"file size limit 1 MB, 100,000 polygons", Limit::kFileSize, 1024, 100000, SHPT_POLYGON},
        {"file size limit 1 MB, 10 points", Limit::kFileSize, 1024, 10, SHPT_POINT},
        {"tmpfs 1 MB, 300,000 points, reopened", Limit::kTmpfs, 1024, 300000, SHPT_POINT, true},
        {"file size limit 1 MB, 300,000 points, reopened", Limit::kFileSize, 1024, 300000, SHPT_POINT, true},
        {"file size limit 1 MB, 100,000 polygons, reopened", Limit::kFileSize, 1024, 100000, SHPT_POLYGON, true},
        {"file size limit 1 MB, 10 points, reopened", Limit::kFileSize, 1024, 10, SHPT_POINT, true},
    };
    bool bSkippedTmpfs = false;
    std::string sWhy;
    for (const Case &c : aCases) {
        for (const bool bReserve : {true, false}) {
            testutil::TempDir dir;
            const std::string sDir = dir / "fs";
            ASSERT_EQ(mkdir(sDir.c_str(), 0700), 0);
            const std::string sLog = dir / "log.txt";
            const int nStatus = RunLimited(c, bReserve, sDir, sLog);
            const std::string sOut = ReadText(sLog);
            if (nStatus == kChildSkipped) {
                bSkippedTmpfs = true;
                sWhy = sOut;
                continue;
            }
            const size_t nLine = sOut.find(c.pszName);
            std::printf("  %s, %s", bReserve ? "reserving" : "flushing each record",
                        nLine == std::string::npos ? "no result\n" : sOut.c_str() + nLine);
            EXPECT_EQ(nStatus, 0) << c.pszName << (bReserve ? "" : ", flushing each record") << ": " << sOut;
        }
    }
    if (bSkippedTmpfs)
        GTEST_SKIP() << "the tmpfs cases were skipped: cannot mount a small filesystem here: " << sWhy;
}

} // namespace
